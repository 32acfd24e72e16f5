// The capture sources' platform layer on Linux: the system's PulseAudio server (or PipeWire's
// server for the same protocol). The microphone is the server's default source; the
// computer's sound is the monitor of its default sink. Every source that is live at the same
// time shares one connection, whose one thread "hudlo-pulse" runs every stream callback and
// wakes about every 50 ms, not for each chunk the server sends.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "audio/source.hpp"

namespace pulse {

// A connection to the server that offers its default source as the input device. The
// server converts any format and rate, so the device reports one 32-bit float range over
// every rate. Stream callbacks deliver about 50 ms of samples at a time.
std::expected<std::unique_ptr<source::InputHost>, std::string> open_host();

// A running record stream on the monitor of the default sink: 32-bit float, 16000 Hz, mono.
std::expected<std::unique_ptr<source::SoundStream>, std::string> start_monitor(source::SoundHandler handler);

}  // namespace pulse
