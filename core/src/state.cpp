#include <velk/state.hpp>

namespace velk {
AppState::AppState() : connection_status("Disconnected") {}
}  // namespace velk
