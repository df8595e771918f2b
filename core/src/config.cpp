// Loading, defaulting and rewriting the TOML configuration file, and the one-time move of
// the DXtrade credentials out of it into the credential store.
#include "config_toml.hpp"

#include <velk/config.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velk {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The whole file, or the errno of the step that failed.
struct ReadResult {
  std::optional<std::string> text;
  int err = 0;
  explicit operator bool() const { return text.has_value(); }
  const std::string& operator*() const { return *text; }
  int error() const { return err; }
};

ReadResult read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, errno};
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return {std::nullopt, err};
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(text), 0};
}

// Writes `text` to a fresh file beside `target` and renames it over the target, so a
// reader sees the old file or the new one, never a torn one. The permission bits of an
// existing target are kept; a new file is private to its owner.
Result<void> replace_file(const fs::path& target, const std::string& text) {
  const auto fail = [&](int err) {
    return Error::config(fmt::format("Failed to write {}: {}", target.string(), errno_text(err)));
  };
  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Built by appending: GCC 12 misreads `"." + name` here as an overlapping copy.
  std::string name = ".";
  name += target.filename().string();
  name += ".XXXXXX";
  std::string tmpl = (dir / name).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno);
  const auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(err);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return fail(err);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return fail(err);
  }
  // Make the rename itself durable.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// Stores both secrets; any failure stops the move and leaves the file as it is.
Result<void> move_credentials(const std::string& username, const std::string& password) {
  const auto store = [](const std::string& account, const std::string& secret) -> Result<void> {
    auto entry = get_entry(account);
    if (!entry) return Error::config(entry.error().detail());
    auto stored = (*entry)->set_password(secret);
    if (!stored) return Error::config(stored.error().detail());
    return {};
  };
  if (auto r = store("username", username); !r) {
    return Error::config(fmt::format("Failed to save username to keyring: {}", r.error().detail()));
  }
  if (auto r = store("password", password); !r) {
    return Error::config(fmt::format("Failed to save password to keyring: {}", r.error().detail()));
  }
  return {};
}

}  // namespace

std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

std::chrono::seconds broker_timeout(const BrokerConfig& broker) {
  return broker.timeout_seconds ? std::chrono::seconds(*broker.timeout_seconds) : kDefaultTimeout;
}

Result<fs::path> default_config_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) {
    return Error::config("Cannot determine home directory");
  }
  return fs::path(home) / ".config" / "velk" / "config.toml";
}

Result<Config> Config::load(const std::optional<fs::path>& given) {
  fs::path path;
  if (given) {
    path = *given;
  } else {
    auto found = default_config_path();
    if (!found) return std::move(found).error();
    path = std::move(*found);
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error::config(fmt::format("Config file not found: {}. Copy config.example.toml to {}",
                                     path.string(), path.string()));
  }

  auto text = read_file(path);
  if (!text) {
    return Error::config(
        fmt::format("Failed to read {}: {}", path.string(), errno_text(text.error())));
  }
  auto decoded = decode_config(*text, path.string());
  if (!decoded) return decoded;
  Config config = std::move(*decoded);
  std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
  std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);

  if (username && password && !username->empty() && !password->empty()) {
    // Neither failure stops the load: the file keeps its credentials and the move is
    // tried again on the next run.
    if (move_credentials(*username, *password)) (void)config.save(path);
  }
  return config;
}

Result<void> Config::save(const fs::path& path) const {
  fs::path target = path;
  // Rewrite the file a symlink points at rather than replacing the link.
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = std::move(resolved);
  }
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return Error::config(fmt::format("Failed to create config directory {}: {}",
                                       target.parent_path().string(), ec.message()));
    }
  }
  auto text = encode_config(*this);
  if (!text) return std::move(text).error();
  return replace_file(target, *text);
}

}  // namespace velk
