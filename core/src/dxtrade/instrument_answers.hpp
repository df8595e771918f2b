// What symbol search and instrument details read from the platform's answers. Pure, so that
// they can be fuzzed; the requests are in instruments.cpp.
#pragma once

#include <velk/result.hpp>
#include <velk/types.hpp>

#include <string_view>
#include <vector>

namespace velk::dxtrade {

// The /api/suggest answer: {"suggests": [...]}, no list meaning none. Fails with IoError
// ("Failed to read JSON: ...") when it is not JSON or an entry has the wrong shape.
Result<std::vector<SymbolSuggest>> read_suggests(std::string_view body);

// The /api/instruments/info answer as one instrument. Fails with IoError as above.
Result<Instrument> read_instrument_info(std::string_view body);

}  // namespace velk::dxtrade
