#include "skarn/self_outdated_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "skarn/index/collector.h"
#include "skarn/index/package_finder.h"
#include "skarn/interpreter/interpreter.h"
#include "skarn/metadata/metadata.h"
#include "skarn/models/json_writer.h"
#include "skarn/models/selection_prefs.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/hashes.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/scope_exit.h"
#include "standards/version.h"

namespace skarn {
namespace {

namespace logging = skarn::utils::logging;

logging::Logger& logger() {
  return logging::getLogger("skarn.self_outdated_check");
}

// A state file is a few dozen bytes; anything much larger is not ours.
constexpr std::size_t MAX_STATE_FILE_SIZE = 64 * 1024;

std::optional<std::string> read_small_file(const std::string& path) {
  const utils::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) <= MAX_STATE_FILE_SIZE) {
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(file.fd, data.data() + got, data.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == data.size()) text = std::move(data);
  }
  return text;
}

// A missing member and one that is not a string both give null. The pointer refers into the JSON
// value, so it is valid only while that value lives unchanged.
const std::string* text_member(const nlohmann::json& state, const char* name) {
  auto it = state.find(name);
  if (it == state.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The remote version stored by a query less than a week ago (or in the
// future: a clock set back must not make every run query the index).
std::optional<std::string> recent_stored_version(const nlohmann::json& state, SystemTime now) {
  const std::string* last_check = text_member(state, "last_check");
  const std::string* version = text_member(state, "zanth_version");
  if (!last_check || !version) return std::nullopt;
  auto then = parse_selfcheck_time(*last_check);
  if (!then) {
    // Treated as no answer at all, so the next query rewrites the file.
    logger().debug("Ignoring the unreadable last check time {}", repr(*last_check));
    return std::nullopt;
  }
  // An answer exactly one interval old has expired. A stored time in the future gives a negative
  // difference, which passes.
  if (now - *then < SELFCHECK_INTERVAL) return *version;
  return std::nullopt;
}

}  // namespace

// Writes UTC in whole seconds, so the text does not depend on the local time zone. The format is
// passed without a length and must therefore end in a null character.
std::string format_selfcheck_time(SystemTime time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, SELFCHECK_DATE_FMT.data(), &tm);
  return std::string(buf, n);
}

std::optional<SystemTime> parse_selfcheck_time(std::string_view text) {
  // Exactly "YYYY-MM-DDTHH:MM:SSZ": strptime alone accepts blanks and short
  // fields that the writer never produces.
  if (text.size() != 20) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    // Zero marks a place where a digit is due: index 4 must be '-', index 5 a digit, index 10 'T'
    // and index 13 ':'. The final index is handled separately.
    const char sep = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : '\0';
    if (i == 19) {
      if (c != 'Z') return std::nullopt;
    } else if (sep ? c != sep : !digit) {
      return std::nullopt;
    }
  }
  // strptime needs a terminated string, which a view does not promise.
  std::string copy(text);
  std::tm tm{};
  const char* end = ::strptime(copy.c_str(), SELFCHECK_DATE_FMT.data(), &tm);
  if (!end || *end != '\0') return std::nullopt;
  // Saved first because timegm normalizes the structure in place: 2023-02-31 would come back as 3
  // March, and the comparison below detects the change.
  const int day = tm.tm_mday;
  const int month = tm.tm_mon;
  std::time_t t = ::timegm(&tm);
  // timegm folds 31 February into March; such a date was never written.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != day || tm.tm_mon != month)
    return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// Hashing turns a key of any length, such as a path with separators, into 56 hexadecimal digits
// that can serve as a single file name.
std::string selfcheck_file_name(std::string_view key) {
  utils::Digest digest("sha224");
  digest.update(key);
  return digest.hexdigest();
}

SelfCheckState::SelfCheckState(const std::optional<std::string>& cache_dir,
                               std::optional<std::string> key_)
    : key(key_ ? std::move(*key_) : interpreter::prefix()) {
  // Without a cache directory there is no path, so nothing is loaded and save does nothing; each
  // check then has to query the index.
  if (!cache_dir || cache_dir->empty()) return;
  statefile_path =
      utils::join_path(utils::join_path(*cache_dir, "selfcheck"), selfcheck_file_name(key));
  auto text = read_small_file(*statefile_path);
  if (!text) return;
  // With exceptions off, bad JSON yields a discarded value that is not an object, so it takes the
  // same branch as valid JSON of the wrong kind.
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object())
    state = std::move(parsed);
  else
    logger().debug("Ignoring the malformed self-check state file {}", *statefile_path);
}

void SelfCheckState::save(const std::string& zanth_version, SystemTime current_time) const {
  if (!statefile_path) return;
  const std::string folder = utils::dirname(*statefile_path);
  if (!utils::check_path_owner(folder)) return;
  utils::ensure_dir(folder);

  const nlohmann::json record = {{"key", key},
                                 {"last_check", format_selfcheck_time(current_time)},
                                 {"zanth_version", zanth_version}};
  const std::string text = models::json_dumps(record, {.item = ",", .key = ":"});

  utils::AdjacentTmpFile tmp(*statefile_path);
  {
    utils::ScopeExit remove_partial([&] { ::unlink(tmp.path().c_str()); });
    tmp.write(text);
    tmp.close();
    remove_partial.dismiss();
  }
  try {
    utils::replace(tmp.path(), *statefile_path);
  } catch (const OSError&) {
    // Another run may hold the file; its answer is as good as ours.
    ::unlink(tmp.path().c_str());
  }
}

bool was_installed_by_skarn(std::string_view name) {
  auto dist = metadata::get_default_environment()->get_distribution(name);
  return dist && dist->installer() == "skarn";
}

SelfCheckProbe default_selfcheck_probe(network::SkarnSession& session, const cli::Values& options) {
  SelfCheckProbe probe;
  probe.installed = [] { return metadata::get_default_environment()->get_distribution("skarn"); };
  // Session and options are captured by reference, so the probe must not be used after either is
  // gone. Yanked releases and pre-releases are excluded from the search.
  probe.latest_on_index = [&session, &options]() -> std::optional<std::string> {
    auto collector = index::LinkCollector::create(session, options, /*suppress_no_index=*/true);
    models::SelectionPreferences prefs(/*allow_yanked=*/false, /*allow_all_prereleases=*/false);
    auto finder = index::PackageFinder::create(std::move(collector), prefs);
    const auto& best = finder->find_best_candidate("skarn");
    if (!best.best_candidate) return std::nullopt;
    return best.best_candidate->version.str();
  };
  probe.installed_by_skarn = [](std::string_view name) { return was_installed_by_skarn(name); };
  probe.now = [] { return std::chrono::system_clock::now(); };
  probe.executable = interpreter::executable();
  return probe;
}

void skarn_self_version_check(network::SkarnSession& session, const cli::Values& options) {
  skarn_self_version_check(options, default_selfcheck_probe(session, options));
}

void skarn_self_version_check(const cli::Values& options, const SelfCheckProbe& probe) {
  metadata::DistributionRef installed;
  try {
    installed = probe.installed();
  } catch (const std::exception&) {
    return;
  }
  if (!installed) return;

  try {
    const standards::AnyVersion local_version = installed->version();
    const auto& cache = options.get("cache_dir");
    SelfCheckState state(
        cache.is_text() ? std::optional<std::string>(cache.as_text()) : std::nullopt, probe.key);
    const SystemTime now = probe.now();

    std::optional<std::string> remote_text = recent_stored_version(state.state, now);
    if (!remote_text) {
      remote_text = probe.latest_on_index();
      if (!remote_text) return;
      state.save(*remote_text, now);
    }
    const standards::AnyVersion remote_version = standards::parse(*remote_text);

    const bool outdated = local_version < remote_version &&
                          local_version.base_version() != remote_version.base_version() &&
                          probe.installed_by_skarn("skarn");
    if (!outdated) return;
    logger().warning(
        "You are using skarn version {}; however, version {} is available.\nYou should consider "
        "upgrading via the '{} install --upgrade skarn' command.",
        local_version.str(), *remote_text, probe.executable + " -m skarn");
  } catch (const std::exception&) {
    logger().log_exc(logging::DEBUG, describe_exception(std::current_exception()),
                     "There was an error checking the latest version of skarn");
  }
}

}  // namespace skarn
