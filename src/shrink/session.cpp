#include "shrink/session.h"

#include "shrink/folders.h"
#include "shrink/name_sources.h"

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

SessionStart ShrinkSession::Begin(std::string_view sizeText, size_t count, const BatchSettings& settings,
                                  SessionHandlers handlers) {
  assert(!active_ && !thread_.joinable());
  summary_ = SessionSummary{};
  summary_.given = count;
  if (sizeText.empty()) return SessionStart::Nothing;
  ParsedSizes sizes = ParseCopySizes(sizeText);
  if (!sizes.Ok() || count == 0) return SessionStart::CountedOnly;
  settings_ = settings;
  settings_.sizes = std::move(sizes.sizes);
  summary_.copiesPerFile = settings_.sizes.size();
  handlers_ = std::move(handlers);
  recorded_ = 0;
  unreadFolders_.clear();
  control_.cancel.store(false);
  control_.finished.store(0);
  return SessionStart::Started;
}

void ShrinkSession::Launch() {
  active_ = true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    Run();  // no thread to be had: the caller waits for the batch
  }
}

SessionStart ShrinkSession::Start(std::vector<std::string> paths, std::string_view sizeText,
                                  const BatchSettings& settings, SessionHandlers handlers) {
  stream_.reset();
  const SessionStart start = Begin(sizeText, paths.size(), settings, std::move(handlers));
  if (start != SessionStart::Started) return start;
  // Only folders take long to search; a drop of files is counted at once.
  const bool anyFolder = std::any_of(paths.begin(), paths.end(), IsFolder);
  paths_ = std::move(paths);
  treeStarts_.clear();
  listing_.store(anyFolder);
  control_.counting.store(false);
  control_.total.store(anyFolder ? 0 : paths_.size());
  Launch();
  return SessionStart::Started;
}

SessionStart ShrinkSession::StartStream(std::unique_ptr<NameSource> names, std::string_view sizeText,
                                        const BatchSettings& settings, SessionHandlers handlers) {
  paths_.clear();
  treeStarts_.clear();
  stream_ = std::make_unique<FolderPictures>(std::move(names), settings.outputFolder);
  // The drop rule needs a list that is not empty; one read as it comes is counted as it goes.
  const SessionStart start = Begin(sizeText, 1, settings, std::move(handlers));
  summary_.given = 0;
  if (start != SessionStart::Started) return start;
  listing_.store(false);
  control_.counting.store(true);
  control_.total.store(0);
  Launch();
  return SessionStart::Started;
}

SessionProgress ShrinkSession::Progress() const {
  if (listing_.load()) return {0, 0, true, false};
  const size_t total = control_.total.load();
  return {std::min(control_.finished.load(), total), total, false, control_.counting.load()};
}

// From here on the files are those found: a folder stands for the pictures inside it.
void ShrinkSession::ListFolders() {
  if (!listing_.load()) return;
  std::vector<UnreadFolder> unread;
  FolderSearchSettings search;
  search.stop = &control_.cancel;
  search.unread = &unread;
  search.treeStarts = &treeStarts_;
  search.leaveOut = settings_.outputFolder;
  paths_ = ExpandFolders(paths_, search);
  for (UnreadFolder& folder : unread) unreadFolders_.emplace(folder.index, std::move(folder.reason));
  summary_.given = paths_.size();
  control_.total.store(paths_.size());
  listing_.store(false);
}

SessionSummary ShrinkSession::Finish() {
  if (thread_.joinable()) thread_.join();
  active_ = false;
  return summary_;  // the stream stays until the next start: its owner may still ask it
}

void ShrinkSession::Run() {
  const auto record = [this](size_t index, const ShrinkReport& report) { Record(index, report); };
  try {
    if (stream_) {
      StreamBatch(*stream_, settings_, control_, record);
    } else {
      ListFolders();
      StreamBatch(paths_, settings_, control_, record, treeStarts_.empty() ? nullptr : &treeStarts_);
    }
  } catch (const std::exception& error) {
    if (listing_.load()) {
      control_.total.store(paths_.size());
      listing_.store(false);
    }
    // Out of memory or threads before the work was shared out: whatever was written stays;
    // every file of a list given whole without a result is skipped for that reason (of a list
    // read as it comes, the names not read are not known).
    ShrinkReport failed;
    failed.result = ShrinkResult::NotWritten;
    failed.reason = error.what();
    const size_t perFile = settings_.CopiesPerFile();
    for (size_t index = recorded_; !stream_ && index < paths_.size() * perFile; ++index) {
      failed.source = paths_[index / perFile];
      Record(index, failed);
    }
    control_.counting.store(false);
  }
  if (handlers_.onDone) handlers_.onDone();
}

// Results come in drop order, one copy at a time. A folder that could not be read stands in the
// list for its pictures: it is skipped for that reason, whatever the batch made of its path.
void ShrinkSession::Record(size_t copyIndex, const ShrinkReport& given) {
  const size_t perFile = settings_.CopiesPerFile();
  const size_t index = copyIndex / perFile;  // of the file
  const bool firstCopy = copyIndex % perFile == 0;
  std::optional<ShrinkReport> unreadFolder;
  std::optional<std::string> unreadReason;
  if (stream_) {
    if (firstCopy) lastUnread_ = stream_->TakeUnreadReason(given.source);
    unreadReason = lastUnread_;
  } else if (const auto unread = unreadFolders_.find(index); unread != unreadFolders_.end()) {
    unreadReason = unread->second;
  }
  if (unreadReason && given.result != ShrinkResult::Cancelled) {
    unreadFolder.emplace();
    unreadFolder->result = ShrinkResult::NotRead;
    unreadFolder->reason = *unreadReason;
    unreadFolder->source = given.source;
    unreadFolder->sourceBytes = given.sourceBytes;
  }
  const ShrinkReport& report = unreadFolder ? *unreadFolder : given;
  recorded_ = copyIndex + 1;
  if (stream_ && firstCopy) ++summary_.given;
  switch (report.result) {
    case ShrinkResult::Written:
      ++summary_.written;
      if (report.ownSize) ++summary_.ownSize;
      if (report.madeSmaller) ++summary_.madeSmaller;
      if (!report.overBound.empty()) {
        ++summary_.overBoundCount;
        if (!stream_) summary_.overBound.push_back({index, report.overBound, report.result});
      }
      if (!report.damage.empty()) {
        ++summary_.damagedCount;
        if (!stream_) summary_.damaged.push_back({index, report.damage, report.result});
      }
      if (!report.metadataLost.empty()) {
        ++summary_.withoutMetadataCount;
        if (!stream_) summary_.withoutMetadata.push_back({index, report.metadataLost, report.result});
      }
      break;
    case ShrinkResult::Unchanged:
      ++summary_.unchanged;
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
      ++summary_.skippedCount;
      if (!stream_) summary_.skipped.push_back({index, report.reason, report.result});
      break;
  }
  if (handlers_.onResult) handlers_.onResult(copyIndex, report);
}
