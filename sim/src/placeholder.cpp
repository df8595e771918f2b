// Keeps the library target non-empty until the simulator lands.
namespace velk::sim {
int placeholder() { return 0; }
}  // namespace velk::sim
