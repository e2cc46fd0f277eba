/*
 * Round-trip and damage tests for the recording format. The fixture writes frames through a Writer
 * into a per-test folder, loads the finished file into memory, and feeds those bytes to a Reader,
 * so a test can cut or alter them in between. Frames come back as plain values that compare
 * directly with what was sent. Since reading simply stops both at a clean end and at damage, tests
 * ask truncated() afterwards to tell the two apart. Other cases build files by hand to check which
 * error opening gives, and the last test covers removing the key from a URL.
 */
#include "record/format.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "record/msgpack_writer.hpp"

namespace fs = std::filesystem;
using namespace quillmere::record;

namespace {

struct Recorded {
  FrameKind kind;
  std::int64_t time;
  std::string payload;
  // Compares kind, time and payload, which lets whole vectors of frames be checked with one
  // EXPECT_EQ or std::equal.
  bool operator==(const Recorded&) const = default;
};

// A view, not a copy: the string must outlive its use. A temporary passed inside a call lasts
// until that full expression ends.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests running in parallel processes out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("qmrec-format-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left, since Writer::create refuses
    // an existing file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A recording of `frames` with a flush (a zstd frame end) after every `per_flush` frames.
  std::string write(const std::vector<Recorded>& frames, std::size_t per_flush,
                    const Header& header = Header{1, "ABAT", "ws", "ws://h/l2", "0.1.0", 0}) {
    const auto path = (dir_ / "r.qmrec").string();
    fs::remove(path);
    auto w = Writer::create(path);
    EXPECT_TRUE(w.has_value());
    const std::string h = encode_header(header);
    // The header goes in as an ordinary frame, ahead of the rest and outside the per_flush count.
    // A returned error converts to true, so EXPECT_FALSE means success.
    EXPECT_FALSE(w->append(FrameKind::Header, 5, bytes(h)));
    std::size_t n = 0;
    for (const auto& f : frames) {
      EXPECT_FALSE(w->append(f.kind, f.time, bytes(f.payload)));
      if (++n % per_flush == 0) {
        EXPECT_FALSE(w->flush());
      }
    }
    // Close before reading the file back, so the bytes returned are the complete recording.
    EXPECT_FALSE(w->close(9));
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static tl::expected<Reader, OpenError> open_bytes(std::string file) {
    // The callback owns its data and position through shared pointers, so both stay alive after
    // this function returns and any copies of the callback share one position.
    auto data = std::make_shared<std::string>(std::move(file));
    auto pos = std::make_shared<std::size_t>(0);
    // Small reads, so frames straddle the reader's input buffers.
    return Reader::open(
        [data, pos](std::uint8_t* out, std::size_t size) -> std::ptrdiff_t {
          // At the end of the data n becomes 0, which is how the reader learns that there is no
          // more.
          const auto n = std::min({size, data->size() - *pos, std::size_t{777}});
          std::memcpy(out, data->data() + *pos, n);
          *pos += n;
          return static_cast<std::ptrdiff_t>(n);
        },
        "rec.qmrec");
  }

  // Stops at the first empty result, whether from the end or from damage. Payloads are copied into
  // strings, so the result doesn't lean on the reader's buffers.
  static std::vector<Recorded> read_all(Reader& r) {
    std::vector<Recorded> out;
    while (auto f = r.next()) {
      out.push_back(
          {f->kind, f->time_ns,
           std::string(reinterpret_cast<const char*>(f->payload.data()), f->payload.size())});
    }
    return out;
  }

  static std::vector<Recorded> sample(std::size_t count) {
    std::vector<Recorded> frames;
    for (std::size_t i = 0; i < count; ++i) {
      // Lengths run from 10 to 309 bytes: i = 9 gives 10 + 333 % 300 = 43 bytes of 'j'. Varied
      // sizes keep frame boundaries from falling at regular offsets.
      std::string payload(10 + (i * 37) % 300, static_cast<char>('a' + i % 26));
      // Every 50th frame (i = 49, 99, ...) is a gap whose count is i, so each gap is
      // distinguishable.
      frames.push_back({i % 50 == 49 ? FrameKind::Gap : FrameKind::Message,
                        1'700'000'000'000'000'000 + static_cast<std::int64_t>(i) * 1000,
                        i % 50 == 49 ? encode_gap(i) : payload});
    }
    return frames;
  }

  fs::path dir_;
};

TEST_F(FormatTest, FramesComeBackAsWrittenWithTheHeader) {
  const auto frames = sample(2000);
  auto r = open_bytes(write(frames, 300));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->header().symbol, "ABAT");
  EXPECT_EQ(r->header().source, "ws");
  EXPECT_EQ(r->header().url, "ws://h/l2");
  EXPECT_EQ(r->header().program, "0.1.0");
  // The 5 is the time write() gives the header frame; the Header value itself was built with 0.
  EXPECT_EQ(r->header().start_ns, 5);
  EXPECT_EQ(read_all(*r), frames);
  EXPECT_FALSE(r->truncated());
  EXPECT_EQ(decode_gap(bytes(encode_gap(12345))), 12345u);
  EXPECT_FALSE(decode_gap(bytes(encode_header({}))).has_value());
}

// The recorder hands its queue over in batches of any size: small ones wait in the writer's
// stage, large ones go to zstd straight from the batch, after what was staged.
TEST_F(FormatTest, BatchesOfAnySizeComeBackInOrder) {
  const auto frames = sample(6000);
  const auto path = (dir_ / "b.qmrec").string();
  auto w = Writer::create(path);
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE(w->append(FrameKind::Header, 5, bytes(encode_header(Header{}))));
  // One pass takes 5951 of the 6000 frames; the rounds after it take 3, 1 and the last 45, where
  // std::min clips the 2500.
  const std::size_t sizes[] = {3, 1, 2500, 7, 1200, 40, 2200};  // about 0.2 to 400 KB each
  std::size_t next = 0;
  for (std::size_t round = 0; next < frames.size(); ++round) {
    std::string batch;
    const std::size_t end = std::min(frames.size(), next + sizes[round % std::size(sizes)]);
    for (; next < end; ++next) {
      append_frame(batch, frames[next].kind, frames[next].time, bytes(frames[next].payload));
    }
    ASSERT_FALSE(w->append_frames(batch));
    // Flushes follow rounds 2, 5 and 8, so some batches are still unflushed when the next arrives,
    // and the last is left to close().
    if (round % 3 == 2) {
      ASSERT_FALSE(w->flush());
    }
  }
  ASSERT_FALSE(w->close(9));
  std::ifstream in(path, std::ios::binary);
  auto r = open_bytes({std::istreambuf_iterator<char>(in), {}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(read_all(*r), frames);
  EXPECT_FALSE(r->truncated());
}

// Whatever the cut, the reader plays a prefix of the frames, everything up to the last flush
// before the cut at least, and reports the cut.
TEST_F(FormatTest, ACutOffFilePlaysUpToItsLastWholeFrame) {
  const auto frames = sample(400);
  const std::string file = write(frames, 40);
  std::size_t last_count = 0;
  // Steps are one byte up to offset 50, then about 2% of the offset (21 at 1000): dense around the
  // header, affordable further on.
  for (std::size_t cut = 0; cut < file.size(); cut += 1 + cut / 50) {
    auto r = open_bytes(file.substr(0, cut));
    // A cut too short to yield the header is refused at opening, the empty file included.
    if (!r) {
      EXPECT_EQ(r.error().kind, OpenError::Kind::NotRecording) << cut;
      continue;
    }
    const auto got = read_all(*r);
    // Must stop the test on failure: the three-iterator std::equal below would otherwise read past
    // the end of frames.
    ASSERT_LE(got.size(), frames.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), frames.begin())) << cut;
    EXPECT_TRUE(r->truncated()) << cut;
    EXPECT_GE(got.size(), last_count) << "a longer prefix never plays less";
    last_count = got.size();
  }
  // 400 frames flushed by 40 leave 360 before the final block, and the last cut falls at most
  // about 2% short of the full size.
  EXPECT_GE(last_count, 360u);
}

TEST_F(FormatTest, ACorruptByteEndsPlayWithoutCrashing) {
  const auto frames = sample(400);
  const std::string file = write(frames, 40);
  for (std::size_t at = file.size() / 4; at < file.size(); at += file.size() / 7) {
    std::string damaged = file;
    // XOR with a nonzero value guarantees that the byte really changes.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    auto r = open_bytes(damaged);
    // Damage near the front may already make opening fail, which is an accepted outcome.
    if (!r) continue;
    const auto got = read_all(*r);
    EXPECT_TRUE(r->truncated()) << at;
    EXPECT_LT(got.size(), frames.size());
  }
}

TEST_F(FormatTest, ForeignFilesAreRefusedWithThePath) {
  auto zstd = [](const std::string& plain) {
    std::string out(ZSTD_compressBound(plain.size()), '\0');
    // The buffer starts at the worst-case size and shrinks to what compression actually produced.
    out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1));
    return out;
  };
  auto header_frame = [](const std::string& payload) {
    std::string frame;
    append_frame(frame, FrameKind::Header, 1, bytes(payload));
    return frame;
  };
  std::string wrong_magic;
  {
    MsgpackWriter w(wrong_magic);
    w.map_header(2);
    w.key("magic");
    w.str("something-else");
    w.key("format");
    w.unsigned_integer(1);
  }
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"plain text", "hello, this is not compressed\n"},
      {"zstd of text", zstd("just some text that happens to be compressed")},
      {"message first", zstd([] {
         std::string f;
         append_frame(f, FrameKind::Message, 1, bytes("x"));
         return f;
       }())},
      {"wrong magic", zstd(header_frame(wrong_magic))},
      {"header not a map", zstd(header_frame("\x93\x01\x02\x03"))},
  };
  for (const auto& c : cases) {
    auto r = open_bytes(c.file);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, OpenError::Kind::NotRecording) << c.name;
    EXPECT_EQ(r.error().message, "rec.qmrec: not a quillmere recording") << c.name;
  }

  // Well formed apart from its version, so the error must be Version and not NotRecording.
  Header future{7, "ABAT", "ws", "", "9.9", 0};
  auto r = open_bytes(zstd(header_frame(encode_header(future))));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, OpenError::Kind::Version);
  EXPECT_EQ(r.error().message, "rec.qmrec: unsupported quillmere recording format version 7");

  // The folder exists but the file doesn't, so the system's own reason follows the path in the
  // message.
  const auto missing = (dir_ / "nope.qmrec").string();
  auto m = Reader::open_file(missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind, OpenError::Kind::Io);
  EXPECT_EQ(m.error().message, missing + ": No such file or directory");
}

TEST_F(FormatTest, WriterNeverReplacesAFile) {
  const auto path = (dir_ / "taken.qmrec").string();
  // The temporary stream closes at the end of the statement, so the file is on disk before
  // create() runs.
  std::ofstream(path) << "keep";
  auto w = Writer::create(path);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), std::errc::file_exists);
}

// The parameter name must match whole, so api_keyx stays; repeated keys all go, and the "?" goes
// too once no parameter is left.
TEST(StripApiKey, DropsOnlyTheKeyParameter) {
  const std::pair<const char*, const char*> cases[] = {
      {"ws://h:1/api/ws/l2", "ws://h:1/api/ws/l2"},
      {"ws://h/l2?api_key=SECRET", "ws://h/l2"},
      {"ws://h/l2?a=1&api_key=SECRET&b=2", "ws://h/l2?a=1&b=2"},
      {"ws://h/l2?api_key=S&api_key=T", "ws://h/l2"},
      {"ws://h/l2?api_keyx=1#frag", "ws://h/l2?api_keyx=1#frag"},
      {"quic://h:4433", "quic://h:4433"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_api_key(in), out) << in;
}

}  // namespace
