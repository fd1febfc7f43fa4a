/*
 * Fetches HTTP addresses with libcurl for the updater. Every request first passes check_fetch_url.
 * perform then sets up an easy handle whose write callback gets a Transfer describing where the
 * body goes: a string for http_get, or a file descriptor for http_download. The callback enforces
 * the byte bound and reports progress, and it leaves flags that perform reads after the transfer
 * ends. curl_ready runs libcurl's global setup once, before any URL is parsed.
 */
#include "platform/http_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "platform/process.hpp"
#include "platform/text_format.hpp"

namespace qm {

namespace {

void curl_ready() {
  static std::once_flag once;
  // curl_global_init may not run alongside other libcurl calls, so call_once runs it exactly once
  // for the process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

std::string url_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  // An absent part comes back as an empty string, so an address with no host never counts as
  // loopback.
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || !value) return {};
  std::string out = value;
  curl_free(value);
  return out;
}

bool is_loopback_host(std::string host) {
  if (host == "localhost") return true;
  // libcurl gives an IPv6 host with its brackets: "[::1]" becomes "::1" before it is parsed.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Result<std::unique_ptr<CURLU, UrlDeleter>> parse_url(const std::string& url) {
  curl_ready();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK)
    return Err{fmt::format("invalid update address {}: {}", qm::quoted(std::string_view(url)), curl_url_strerror(rc))};
  return u;
}

// State shared between perform and on_body. When text is set the body is collected there,
// otherwise it is written to fd. The callback sets too_large and write_errno because returning a
// short count only tells libcurl to stop with a write error.
struct Transfer {
  CURL* curl = nullptr;
  int fd = -1;
  std::string* text = nullptr;
  uint64_t received = 0;
  uint64_t max_bytes = 0;
  const PieceFn* on_piece = nullptr;
  bool too_large = false;
  int write_errno = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // A piece that would cross the bound is refused whole. With max_bytes 1048576, received 1048000
  // and n 1000, nothing of that piece is kept.
  if (t->received + n > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  if (t->text) {
    t->text->append(data, n);
  } else if (n > 0 && !write_all_fd(t->fd, std::string_view(data, n))) {
    // A failed write that left errno at 0 still sets the flag, as EIO.
    t->write_errno = errno ? errno : EIO;
    return 0;
  }
  t->received += n;
  if (t->on_piece) {
    // libcurl reports -1 when the server announced no length, and then total stays empty.
    curl_off_t length = -1;
    std::optional<uint64_t> total;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      total = static_cast<uint64_t>(length);
    }
    (*t->on_piece)(n, total);
  }
  return n;
}

Status perform(const std::string& url, Transfer& t) {
  if (auto ok = check_fetch_url(url); !ok) return ok;
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Err{"the network library could not be started"};
  t.curl = curl.get();
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Redirects may lead only to https, so a redirect to plain http fails even when it goes to a
  // loopback address.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for its timeouts, which matters when it runs on a thread
  // other than the main one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Together with the next line, a transfer slower than one byte a second for 60 seconds is
  // stopped.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Quillmere-updater");
  // An error status ends the transfer before any of its body is taken for the file.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(c);
  // These are checked before rc because the aborts they cause show up in rc only as a write error.
  if (t.too_large) return Err{fmt::format("the answer from {} is larger than {} bytes", url, t.max_bytes)};
  if (t.write_errno) return Err{fmt::format("writing the download failed: {}", os_error_text(t.write_errno))};
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_HTTP_RETURNED_ERROR || status >= 400)
    return Err{fmt::format("request to {} failed: HTTP status {}", url, status)};
  if (rc != CURLE_OK) {
    return Err{fmt::format("request to {} failed: {}", url, error[0] ? error : curl_easy_strerror(rc))};
  }
  return ok_status();
}

}  // namespace

Status check_fetch_url(const std::string& url) {
  auto u = parse_url(url);
  if (!u) return Err{u.error()};
  const std::string scheme = url_part(u->get(), CURLUPART_SCHEME);
  const std::string host = url_part(u->get(), CURLUPART_HOST);
  if (scheme == "https") return ok_status();
  if (scheme == "http" && is_loopback_host(host)) return ok_status();
  return Err{fmt::format("refusing update address {}: only https (or http to this computer) is allowed",
                         qm::quoted(std::string_view(url)))};
}

Result<std::string> sibling_url(const std::string& url, const std::string& name) {
  auto u = parse_url(url);
  if (!u) return Err{u.error()};
  std::string path = url_part(u->get(), CURLUPART_PATH);
  size_t slash = path.rfind('/');
  // For "/a/latest.json" the slash is at index 2, giving "/a/" + name. A path with no slash
  // becomes "/" + name.
  path = (slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1)) + name;
  curl_url_set(u->get(), CURLUPART_PATH, path.c_str(), 0);
  curl_url_set(u->get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u->get(), CURLUPART_FRAGMENT, nullptr, 0);
  return url_part(u->get(), CURLUPART_URL);
}

Result<std::string> http_get(const std::string& url, uint64_t max_bytes) {
  std::string body;
  Transfer t;
  t.text = &body;
  t.max_bytes = max_bytes;
  if (auto s = perform(url, t); !s) return Err{s.error()};
  return body;
}

Status http_download(const std::string& url, const std::filesystem::path& file, const PieceFn& on_piece,
                     uint64_t max_bytes) {
  // The mode 0600 applies only when the file is created. An existing file is emptied and keeps its
  // own mode.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err{fmt::format("create {}: {}", qm::quoted(file), os_error_text(errno))};
  Transfer t;
  t.fd = fd;
  t.max_bytes = max_bytes;
  t.on_piece = &on_piece;
  Status s = perform(url, t);
  // A failed close is reported only when the transfer itself succeeded; otherwise the transfer's
  // error is returned.
  if (::close(fd) != 0 && s) return Err{fmt::format("writing the download failed: {}", os_error_text(errno))};
  return s;
}

}  // namespace qm
