#include "voices/extractor.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
