#include "voices/extractor.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// The shipped model is what its script makes, byte for byte, and carries what the library needs.
TEST(VoiceModel, ScriptReproducesTheShippedModel) {
    testing_support::TempDir dir;
    const auto source = testing_support::source_dir();
    const auto made = dir / "voices.onnx";
    const std::string command =
        "/usr/bin/python3 '" + (source / "tools" / "make_voice_model.py").string() + "' '" + made.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string shipped = testing_support::read_file(source / "models" / "voices.onnx");
    EXPECT_TRUE(testing_support::read_file(made) == shipped) << "run tools/make_voice_model.py and commit the model";
    EXPECT_TRUE(extractor::check_model(shipped)) << extractor::check_model(shipped).error();
}

// Three seconds of a buzz with a wandering pitch and some noise: enough for an embedding.
std::vector<std::int16_t> test_sound() {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 300.0f);
    std::vector<std::int16_t> out(3 * 16000);
    double phase = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        phase += 2.0 * M_PI * (120.0 + 30.0 * std::sin(2.0 * M_PI * 0.7 * t)) / 16000.0;
        double v = 0.0;
        for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
        out[i] = static_cast<std::int16_t>(3000.0 * v + noise(rng));
    }
    return out;
}

// The shipped model runs its networks as groups of shared layers; every member, built alone from
// its own weights, must give exactly its part of the joined embedding.
TEST(VoiceModel, EveryMemberOfTheJoinedModelIsItsOwnNetwork) {
    constexpr std::size_t members = 3;
    testing_support::TempDir dir;
    const auto source = testing_support::source_dir();
    const auto sound = test_sound();
    auto joined = extractor::Extractor::open(source / "models" / "voices.onnx", 1);
    ASSERT_TRUE(joined) << joined.error().text();
    const auto all = joined->embed(sound);
    ASSERT_EQ(all.size(), joined->dim());
    ASSERT_EQ(all.size() % members, 0u);
    const std::size_t width = all.size() / members;

    for (std::size_t k = 0; k < members; ++k) {
        const auto weights = dir / ("m" + std::to_string(k) + ".npz");
        const auto model = dir / ("m" + std::to_string(k) + ".onnx");
        const std::string command =
            "/usr/bin/python3 -c 'import numpy as np, sys; z = np.load(sys.argv[1]); "
            "np.savez(sys.argv[2], **{\"m0_\" + n[len(sys.argv[3]):]: z[n] for n in z.files if n.startswith(sys.argv[3])})' '" +
            (source / "models" / "voices_network.npz").string() + "' '" + weights.string() + "' m" + std::to_string(k) +
            "_ && /usr/bin/python3 '" + (source / "tools" / "make_voice_model.py").string() + "' --weights '" +
            weights.string() + "' '" + model.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        auto alone = extractor::Extractor::open(model, 1);
        ASSERT_TRUE(alone) << alone.error().text();
        const auto own = alone->embed(sound);
        ASSERT_EQ(own.size(), width) << k;
        for (std::size_t i = 0; i < width; ++i) EXPECT_NEAR(own[i], all[k * width + i], 1e-5f) << k << ", " << i;
    }
}

}  // namespace
