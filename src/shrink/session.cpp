#include "shrink/session.h"

#include "shrink/folders.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

static_assert(std::atomic<bool>::is_always_lock_free, "Stop is called from signal handlers");

ShrinkSession::~ShrinkSession() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

SessionStart ShrinkSession::Start(std::vector<std::string> paths, std::string_view sizeText,
                                  const BatchSettings& settings, SessionHandlers handlers) {
  assert(!active_ && !thread_.joinable());
  summary_ = SessionSummary{};
  summary_.given = paths.size();
  if (sizeText.empty()) return SessionStart::Nothing;
  const int32_t size = ParseShrinkSize(sizeText);
  if (size < kSmallestShrinkSize || paths.empty()) return SessionStart::CountedOnly;

  // Only folders take long to search; a drop of files is counted at once.
  const bool anyFolder = std::any_of(paths.begin(), paths.end(), IsFolder);
  paths_ = std::move(paths);
  summary_.given = paths_.size();
  listing_.store(anyFolder);
  settings_ = settings;
  settings_.size = size;
  handlers_ = std::move(handlers);
  recorded_ = 0;
  unreadFolders_.clear();
  control_.cancel.store(false);
  control_.finished.store(0);
  control_.total.store(anyFolder ? 0 : paths_.size());
  active_ = true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    Run();  // no thread to be had: the caller waits for the batch
  }
  return SessionStart::Started;
}

SessionProgress ShrinkSession::Progress() const {
  if (listing_.load()) return {0, 0, true};
  const size_t total = control_.total.load();
  return {std::min(control_.finished.load(), total), total, false};
}

// From here on the files are those found: a folder stands for the pictures inside it.
void ShrinkSession::ListFolders() {
  if (!listing_.load()) return;
  std::vector<UnreadFolder> unread;
  paths_ = ExpandFolders(paths_, &control_.cancel, &unread);
  for (UnreadFolder& folder : unread) unreadFolders_.emplace(folder.index, std::move(folder.reason));
  summary_.given = paths_.size();
  control_.total.store(paths_.size());
  listing_.store(false);
}

SessionSummary ShrinkSession::Finish() {
  if (thread_.joinable()) thread_.join();
  active_ = false;
  return summary_;
}

void ShrinkSession::Run() {
  try {
    ListFolders();
    StreamBatch(paths_, settings_, control_,
                [this](size_t index, const ShrinkReport& report) { Record(index, report); });
  } catch (const std::exception& error) {
    if (listing_.load()) {
      control_.total.store(paths_.size());
      listing_.store(false);
    }
    // Out of memory or threads before the work was shared out: whatever was written stays;
    // every file without a result is skipped for that reason.
    ShrinkReport failed;
    failed.result = ShrinkResult::NotWritten;
    failed.reason = error.what();
    for (size_t index = recorded_; index < paths_.size(); ++index) Record(index, failed);
  }
  if (handlers_.onDone) handlers_.onDone();
}

// Results come in drop order, one at a time. A folder that could not be read stands in the
// list for its pictures: it is skipped for that reason, whatever the batch made of its path.
void ShrinkSession::Record(size_t index, const ShrinkReport& given) {
  std::optional<ShrinkReport> unreadFolder;
  const auto unread = unreadFolders_.find(index);
  if (unread != unreadFolders_.end() && given.result != ShrinkResult::Cancelled) {
    unreadFolder.emplace();
    unreadFolder->result = ShrinkResult::NotRead;
    unreadFolder->reason = unread->second;
  }
  const ShrinkReport& report = unreadFolder ? *unreadFolder : given;
  recorded_ = index + 1;
  switch (report.result) {
    case ShrinkResult::Written:
      ++summary_.written;
      if (!report.damage.empty()) summary_.damaged.push_back({index, report.damage, report.result});
      if (!report.metadataLost.empty()) summary_.withoutMetadata.push_back({index, report.metadataLost, report.result});
      break;
    case ShrinkResult::Cancelled:
      ++summary_.notStarted;
      break;
    case ShrinkResult::Ignored:
      ++summary_.empty;
      break;
    case ShrinkResult::NoFormat:
    case ShrinkResult::NotRead:
    case ShrinkResult::WouldReplaceSource:
    case ShrinkResult::NotWritten:
      summary_.skipped.push_back({index, report.reason, report.result});
      break;
  }
  if (handlers_.onResult) handlers_.onResult(index, report);
}
