// Boost.URL's compiled part, built into velk_core: Debian ships it as a separate shared
// library, and one more library to load is what this program avoids at start-up.
#include <boost/url/src.hpp>
