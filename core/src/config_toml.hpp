// The configuration file's text: TOML to Config and back. Pure (no file, no credential
// store), so the loader and the fuzz target run the same code on the same text.
#pragma once

#include <velk/config.hpp>
#include <velk/result.hpp>

#include <string>
#include <string_view>

namespace velk {

bool is_valid_utf8(std::string_view text);

// The file's text as a Config with its defaults; `source_name` (the path) is what the
// messages name. The credentials, if the file has any, are still in the broker record.
// Every error is a ConfigError.
Result<Config> decode_config(std::string_view text, std::string_view source_name);

// The text that save() writes: no credentials, our order of tables and keys.
Result<std::string> encode_config(const Config& config);

}  // namespace velk
