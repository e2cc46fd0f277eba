#include "replay_cursor.hpp"

#include <utility>

#include "core/logging.hpp"

namespace quillmere::sim {

namespace {

constexpr std::string_view kTarget = "quillmere_sim::replay";

}  // namespace

ReplayCursor::ReplayCursor(const CommonOptions& common, std::string peer)
    : path_(common.replay.value_or(std::string())),
      speed_(common.replay_speed),
      loop_(common.replay_loop),
      peer_(std::move(peer)) {}

const std::string* ReplayCursor::due(Clock::time_point now) {
  if (!pending_ && !read(now)) return nullptr;
  return due_ <= now ? &envelope_ : nullptr;
}

void ReplayCursor::sent() {
  pending_ = false;
}

std::optional<ReplayCursor::Clock::time_point> ReplayCursor::next_due() const {
  if (!pending_) return std::nullopt;
  return due_;
}

void ReplayCursor::resume(Clock::time_point now) {
  // The message that was next when the stall began sets how far behind the recording fell,
  // even when the sender had not read it yet.
  if (!pending_ && !read(now)) return;
  if (due_ < now) {
    base_ += now - due_;
    due_ = now;
  }
}

bool ReplayCursor::read(Clock::time_point now) {
  while (!finished_) {
    if (!reader_) {
      auto reader = record::Reader::open_file(path_);
      if (!reader) {
        logging::warn(kTarget, "{}: cannot replay: {}", peer_, reader.error().message);
        finished_ = true;
        break;
      }
      reader_.emplace(std::move(*reader));
      first_ns_ = -1;
      base_ = now;
    }
    auto frame = reader_->next();
    if (!frame) {
      reader_.reset();
      // A pass without a message would start over for ever with nothing to send: the file
      // was checked at start, but may have been replaced since.
      if (!loop_ || first_ns_ < 0) finished_ = true;
      continue;
    }
    if (frame->kind != record::FrameKind::Message) continue;
    if (first_ns_ < 0) first_ns_ = frame->time_ns;
    envelope_.clear();
    record::renumber_seq(frame->payload, ++seq_, envelope_);
    const double ahead =
        speed_ > 0 ? static_cast<double>(frame->time_ns - first_ns_) / 1e9 / speed_ : 0.0;
    due_ =
        base_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ahead));
    pending_ = true;
    return true;
  }
  return false;
}

tl::expected<void, std::string> check_replayable(const std::string& path) {
  auto reader = record::Reader::open_file(path);
  if (!reader) return tl::unexpected(reader.error().message);
  while (const auto frame = reader->next()) {
    if (frame->kind == record::FrameKind::Message) return {};
  }
  return tl::unexpected(path + ": holds no message to replay");
}

}  // namespace quillmere::sim
