// Keeps the library target non-empty until the client lands.
namespace velk::tws {
int placeholder() { return 0; }
}  // namespace velk::tws
