#include "skarn/network/download.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "skarn/cli/progress_bars.h"
#include "skarn/models/index.h"
#include "skarn/network/adapters.h"
#include "skarn/network/session.h"
#include "skarn/network/utils.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/misc.h"
#include "skarn/utils/urls.h"
#include "standards/text.h"

namespace skarn::network {
namespace {

auto& logger = utils::logging::getLogger("skarn.network.download");

constexpr std::size_t CHUNK_SIZE = 10240;
// Files up to this size (when stated) download without a progress display.
constexpr std::uint64_t PROGRESS_THRESHOLD = 40000;

// Trims spaces and tabs only. The result is a view into the caller's text, so it must not outlive
// it.
std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of a MIME header value ("attachment; filename=x.whl"):
// split at the semicolons outside quoted strings, names lower-cased, quoted
// values unquoted.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && quoted) {
      ++i;
    } else if (value[i] == '"') {
      quoted = !quoted;
    } else if (value[i] == ';' && !quoted) {
      parts.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(value.substr(start));
  std::vector<std::pair<std::string, std::string>> params;
  for (std::size_t k = 1; k < parts.size(); ++k) {
    auto eq = parts[k].find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = standards::text::lower(strip(parts[k].substr(0, eq)));
    std::string_view raw = strip(parts[k].substr(eq + 1));
    std::string text;
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '\\' || raw[i + 1] == '"')) ++i;
        text += raw[i];
      }
    } else {
      text = raw;
    }
    params.emplace_back(std::move(name), std::move(text));
  }
  return params;
}

// Absent unless the whole value is one decimal number that fits 64 bits. A repeated header joined
// as "5, 5" stops the parse at the comma and counts as not stated, as does an overflowing number.
std::optional<std::uint64_t> content_length(const Response& response) {
  auto value = response.headers.get("Content-Length");
  if (!value) return std::nullopt;
  std::string_view text = strip(*value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return size;
}

// The extension of a URL's last segment (from its last "."), or empty.
std::string url_extension(std::string_view url) {
  auto slash = url.rfind('/');
  std::string_view tail = slash == std::string_view::npos ? url : url.substr(slash + 1);
  auto dot = tail.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(tail.substr(dot));
}

// The link's own name is the starting point, and a usable Content-Disposition name replaces it.
// The steps after that only append an extension and never change the base.
std::string http_filename(const models::Link& link, const Response& response,
                          std::string_view requested_url) {
  std::string filename = link.filename();
  if (auto disposition = response.headers.get("Content-Disposition"))
    filename = parse_content_disposition(*disposition, filename);
  std::string content_type = response.headers.get("Content-Type").value_or("");
  // Both fallbacks need a name that still lacks an extension. If the name is "download", the
  // content type gives no extension and a redirect ended at /files/pkg-1.0.zip, the result is
  // "download.zip".
  if (utils::splitext(filename).second.empty()) {
    if (auto ext = guess_extension(content_type)) filename += *ext;
  }
  // A redirect may reveal the kind of file that the link's own name hides.
  if (utils::splitext(filename).second.empty() && response.url != requested_url)
    filename += url_extension(response.url);
  return filename;
}

std::string shown_url(const models::Link& link) {
  if (link.netloc() == models::Zanth().file_storage_domain) return link.show_url();
  return utils::redact_auth_from_url(link.url_without_fragment());
}

// Writes the body in blocks, through a progress display when one is wanted.
// Every block also feeds `checker` when one is given, so the file is hashed
// as it is written instead of read again afterwards.
void save_body(Response& response, const std::string& path,
               std::optional<std::function<cli::ChunkSource(cli::ChunkSource)>> progress,
               utils::Hashes::Checker* checker) {
  // A link standing at the name (planted, or left by an earlier run) is
  // replaced, never written through.
  const utils::UniqueFd file(utils::create_new_file(path));
  auto save = [&](std::string_view block) {
    if (checker) checker->update(block);
    utils::write_all(file.fd, block, path);
  };
  if (!progress) {
    response_chunks(response, save, CHUNK_SIZE);
    return;
  }
  // The display owns the interrupt action while it draws: an interrupt
  // finishes the bar before it stops the download.
  cli::ChunkSource blocks = [&]() -> std::optional<std::string> {
    cli::handle_pending_interrupt();
    std::string block = response.read(CHUNK_SIZE);
    if (block.empty()) return std::nullopt;
    return block;
  };
  auto shown = (*progress)(blocks);
  while (auto block = shown()) save(*block);
}

DownloadResult download_one(SkarnSession& session, const std::string& progress_bar,
                            const models::Link& link, std::string_view location,
                            const utils::Hashes* hashes = nullptr) {
  // The fragment is dropped before the request. http_filename later compares this same string with
  // the response's URL to notice a redirect.
  std::string target = link.url_without_fragment();
  RequestArgs args;
  args.headers = HEADERS;
  ResponsePtr response = session.get(target, std::move(args));
  try {
    // This must come before save_body, so that an error page is never written under the file's
    // name.
    raise_for_status(response);
  } catch (const NetworkConnectionError&) {
    logger.critical("HTTP error {} while getting {}", response->status_code, link.str());
    throw;
  }
  std::string path = utils::join_path(location, http_filename(link, *response, target));

  auto size = content_length(*response);
  std::string url = shown_url(link);
  // A stated size of 0 is left out of the message, just like an unknown one.
  if (size && *size) url += " (" + utils::format_size(*size) + ")";
  bool cached = is_from_cache(*response);
  if (cached)
    logger.info("Using cached {}", url);
  else
    logger.info("Downloading {}", url);

  std::optional<std::function<cli::ChunkSource(cli::ChunkSource)>> progress;
  if (shows_download_progress(size, cached))
    progress = cli::DownloadProgressProvider(progress_bar, size);
  std::optional<utils::Hashes::Checker> checker;
  // Null and empty hashes both mean no checking, and save_body then gets a null checker.
  if (hashes && *hashes) checker.emplace(hashes->checker());
  save_body(*response, path, std::move(progress), checker ? &*checker : nullptr);
  // Runs once save_body has returned and closed the file. A mismatch throws from here and leaves
  // the file on disk.
  if (checker) checker->finish();
  return {path, response->headers.get("Content-Type").value_or("")};
}

}  // namespace

bool shows_download_progress(std::optional<std::uint64_t> size, bool from_cache) {
  // The limit itself is excluded: 40000 bytes show no display, 40001 do. A size of 0 is handled
  // like an unknown one.
  return logger.is_enabled_for(utils::logging::INFO) && !from_cache &&
         (!size || *size == 0 || *size > PROGRESS_THRESHOLD);
}

// "../../x.whl" becomes "x.whl", while "dir/" becomes empty, which parse_content_disposition
// answers with its default name.
std::string sanitize_content_filename(std::string_view filename) {
  auto slash = filename.rfind('/');
  return std::string(slash == std::string_view::npos ? filename : filename.substr(slash + 1));
}

std::string parse_content_disposition(std::string_view content_disposition,
                                      std::string_view default_filename) {
  // A repeated parameter: the last one counts.
  std::string filename;
  // The name must match in full, so a "filename*" parameter is ignored.
  for (const auto& [name, value] : header_params(content_disposition))
    if (name == "filename") filename = value;
  std::string base = sanitize_content_filename(filename);
  // "." and ".." would name the folder itself or its parent.
  if (base.empty() || base == "." || base == "..") return std::string(default_filename);
  return base;
}

// The session is kept by reference and must outlive the downloader.
Downloader::Downloader(SkarnSession& session, std::string progress_bar)
    : session_(session), progress_bar_(std::move(progress_bar)) {}

DownloadResult Downloader::operator()(const models::Link& link, std::string_view location,
                                      const utils::Hashes* hashes) const {
  return download_one(session_, progress_bar_, link, location, hashes);
}

BatchDownloader::BatchDownloader(SkarnSession& session, std::string progress_bar)
    : session_(session), progress_bar_(std::move(progress_bar)) {}

BatchDownloader::Sequence BatchDownloader::operator()(std::vector<models::Link> links,
                                                      std::string location) const {
  // Nothing is fetched yet; the sequence takes over the links and refers back to this object for
  // the session and the bar style.
  return Sequence(*this, std::move(links), std::move(location));
}

BatchDownloader::Sequence::Sequence(const BatchDownloader& owner, std::vector<models::Link> links,
                                    std::string location)
    : owner_(owner), links_(std::move(links)), location_(std::move(location)) {}

std::optional<std::pair<models::Link, DownloadResult>> BatchDownloader::Sequence::next() {
  if (index_ >= links_.size()) return std::nullopt;
  // The index moves on before the download starts, so if a link throws, the following call
  // continues with the one after it.
  const models::Link& link = links_[index_++];
  // No hashes are passed, so files fetched in a batch are not checked here.
  return std::make_pair(link, download_one(owner_.session_, owner_.progress_bar_, link, location_));
}

}  // namespace skarn::network
