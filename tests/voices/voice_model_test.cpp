#include "voices/extractor.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The shipped model is the remake script's graph, metadata and front end around the encoder's
// weights the file holds, byte for byte (the script's download is not repeated here), and
// carries what the library needs.
TEST(VoiceModel, ScriptReproducesTheShippedModel) {
    testing_support::TempDir dir;
    const auto source = testing_support::source_dir();
    const auto shipped_path = source / "models" / "voices.onnx";
    const auto made = dir / "voices.onnx";
    const std::string command = "/usr/bin/python3 '" + (source / "tools" / "make_voice_model.py").string() +
                                "' --rebuild '" + shipped_path.string() + "' '" + made.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string shipped = testing_support::read_file(shipped_path);
    EXPECT_TRUE(testing_support::read_file(made) == shipped) << "run tools/make_voice_model.py and commit the model";
    EXPECT_TRUE(extractor::check_model(shipped)) << extractor::check_model(shipped).error();
}

}  // namespace
