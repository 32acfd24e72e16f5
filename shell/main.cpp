// The program tarvel_hudlo: the window around the core's dispatcher.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/commands/dispatch.hpp"
#include "core/commands/state.hpp"
#include "shell/resources.hpp"
#include "shell/trace.hpp"
#include "shell/window.hpp"

// Compared while compiling, so changing the id in one place alone stops the build.
static_assert(commands::app_id == window::application_id, "the window and the core name one application");

int main(int argc, char** argv) {
    trace::mark("main");
    auto options = window::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::fprintf(stderr, "Tarvel Hudlo не запустился: %s\n", options.error().c_str());
        return 2;
    }
    // When this folder is found, it replaces both the front-end path here and the core's resource
    // path below; otherwise both keep the values they already have.
    auto own_files = resources::folder();
    if (own_files) options->front_end = *own_files / "ui";
    // Copied out so that the start-up callback owns its values and holds no reference to options.
    auto service_url = options->service_url;
    auto silence_after_ms = options->silence_after_ms;
    return window::run(*options, [own_files, service_url, silence_after_ms](commands::Host& host)
                                     -> std::expected<bridge::Dispatch, std::string> {
        auto folders = commands::default_folders();
        if (!folders) return std::unexpected(folders.error());
        if (own_files) folders->resources = *own_files;
        commands::Options core;
        // An option that was not given leaves the core's own default in place.
        if (service_url) core.service_url = *service_url;
        if (silence_after_ms) core.silence_after = std::chrono::milliseconds(*silence_after_ms);
        auto state = commands::setup(*folders, host, std::move(core));
        if (!state) return std::unexpected(state.error());
        // Lives to the end of the process, as every command may still hold it.
        std::shared_ptr<commands::AppState> shared(std::move(*state));
        // The closure must be copyable to fit std::function, which the shared pointer allows.
        // respond is moved into the inner callback, so an answer that comes after this call has
        // returned still finds it alive.
        return [shared](std::string_view name, std::string_view args, bridge::Respond respond) {
            commands::invoke(*shared, name, args, [respond = std::move(respond)](commands::Answer answer) {
                respond({answer.ok, std::move(answer.json)});
            });
        };
    });
}
