/*
 * Writes and reads recordings: a compressed stream of frames, each with a kind, a time and a
 * length ahead of its payload. The writer gathers frames in a stage, hands them to zstd in large
 * pieces and finishes with an end frame. The reader decompresses on demand into one sliding
 * buffer, checks the header frame on opening and then hands out views into that buffer one frame
 * at a time. A writer's first failure sticks and is returned from then on; a reader that has
 * stopped gives out no more frames.
 */
#include "record/format.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "record/msgpack_writer.hpp"
#include "relay/msgpack_reader.hpp"

namespace quillmere::record {

namespace {

// Frames gather uncompressed up to this size before zstd sees them.
constexpr std::size_t kStageSize = 64 * 1024;
constexpr int kLevel = 3;
// An exponent of two: zstd looks back over 2^18 bytes, 256 KiB.
constexpr int kWindowLog = 18;
// The level's match-finding tables sized to the window: 1.17 MB for the whole stream instead of
// 1.83 MB, for 0.07 % more bytes on a simulated feed's recording.
constexpr int kHashLog = 14;
constexpr int kChainLog = 14;

// Low byte first whatever the machine's own order: 0x0102 in four bytes is 02 01 00 00.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t get_le(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

std::error_code last_os_error() {
  return {errno, std::generic_category()};
}

// Reads a str (or bin) value; false for any other value.
bool read_text(MsgpackReader& r, std::string& out) {
  MsgpackHead h;
  if (!r.read_head(h) || (h.enc != MsgpackEnc::Str && h.enc != MsgpackEnc::Bin)) return false;
  const std::uint8_t* data = nullptr;
  if (!r.take(h.n, data)) return false;
  out.assign(reinterpret_cast<const char*>(data), h.n);
  return true;
}

bool read_unsigned(MsgpackReader& r, std::uint64_t& out) {
  MsgpackHead h;
  if (!r.read_head(h) || !is_integer(h.enc) || h.negative) return false;
  out = h.n;
  return true;
}

// The header map; its "magic" and "format" decide whether the rest is read at all.
tl::expected<Header, OpenError> decode_header(std::span<const std::uint8_t> payload,
                                              const std::string& name) {
  const OpenError foreign{OpenError::Kind::NotRecording,
                          fmt::format("{}: not a quillmere recording", name)};
  MsgpackReader r(payload);
  MsgpackHead h;
  if (!r.read_head(h) || h.enc != MsgpackEnc::Map) return tl::unexpected(foreign);
  Header header;
  bool magic = false;
  std::optional<std::uint64_t> format;
  // Keys may come in any order, and unknown ones are skipped, so extra fields do not stop a header
  // from being read.
  for (std::uint64_t i = 0; i < h.n; ++i) {
    std::string key;
    if (!read_text(r, key)) return tl::unexpected(foreign);
    bool ok = true;
    if (key == "magic") {
      std::string value;
      ok = read_text(r, value);
      magic = ok && value == kMagic;
    } else if (key == "format") {
      std::uint64_t value = 0;
      ok = read_unsigned(r, value);
      format = value;
    } else if (key == "symbol") {
      ok = read_text(r, header.symbol);
    } else if (key == "source") {
      ok = read_text(r, header.source);
    } else if (key == "url") {
      ok = read_text(r, header.url);
    } else if (key == "program") {
      ok = read_text(r, header.program);
    } else {
      ok = r.skip_value(1);
    }
    if (!ok) return tl::unexpected(foreign);
  }
  // Decided after the whole map: a file without the magic is reported as foreign, even if its
  // format number is unknown too.
  if (!magic || !format) return tl::unexpected(foreign);
  if (*format != kFormatVersion) {
    return tl::unexpected(OpenError{
        OpenError::Kind::Version,
        fmt::format("{}: unsupported quillmere recording format version {}", name, *format)});
  }
  header.format = static_cast<std::uint32_t>(*format);
  return header;
}

}  // namespace

// `start_ns` is not in the map; the header frame's own time carries it, and `Reader::open` puts it
// back.
std::string encode_header(const Header& header) {
  std::string out;
  MsgpackWriter w(out);
  w.map_header(6);
  w.key("magic");
  w.str(kMagic);
  w.key("format");
  w.unsigned_integer(header.format);
  w.key("symbol");
  w.str(header.symbol);
  w.key("source");
  w.str(header.source);
  w.key("url");
  w.str(header.url);
  w.key("program");
  w.str(header.program);
  return out;
}

std::string encode_gap(std::uint64_t dropped) {
  std::string out;
  MsgpackWriter w(out);
  w.map_header(1);
  w.key("dropped");
  w.unsigned_integer(dropped);
  return out;
}

std::optional<std::uint64_t> decode_gap(std::span<const std::uint8_t> payload) {
  MsgpackReader r(payload);
  MsgpackHead h;
  if (!r.read_head(h) || h.enc != MsgpackEnc::Map || h.n != 1) return std::nullopt;
  std::string key;
  std::uint64_t dropped = 0;
  if (!read_text(r, key) || key != "dropped" || !read_unsigned(r, dropped)) return std::nullopt;
  return dropped;
}

std::string strip_api_key(std::string_view url) {
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  const auto fragment = url.find('#', query);
  const std::string_view tail =
      fragment == std::string_view::npos ? std::string_view{} : url.substr(fragment);
  const std::string_view params = url.substr(
      query + 1, (fragment == std::string_view::npos ? url.size() : fragment) - query - 1);
  std::string kept;
  std::size_t start = 0;
  // Runs while `start` equals the size too, for an empty last parameter; after the last one
  // `start` is size + 1, which ends the loop. ?a=1&api_key=K&b=2#x comes out as ?a=1&b=2#x, and
  // with nothing kept the question mark goes as well.
  while (start <= params.size()) {
    auto end = params.find('&', start);
    if (end == std::string_view::npos) end = params.size();
    const auto param = params.substr(start, end - start);
    const auto name = param.substr(0, param.find('='));
    if (!param.empty() && name != "api_key") {
      if (!kept.empty()) kept.push_back('&');
      kept.append(param);
    }
    start = end + 1;
  }
  std::string out(url.substr(0, query));
  if (!kept.empty()) out.append("?").append(kept);
  out.append(tail);
  return out;
}

// Appends the payload to `out` with the value of its first `seq` key replaced, and returns whether
// there was one. A payload that cannot be walked that far is appended byte for byte, so `out`
// gains a message either way.
bool renumber_seq(std::span<const std::uint8_t> payload, std::uint64_t seq, std::string& out) {
  const auto keep = [&] {
    out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return false;
  };
  MsgpackReader r(payload);
  MsgpackHead h;
  if (!r.read_head(h) || h.enc != MsgpackEnc::Map) return keep();
  for (std::uint64_t i = 0; i < h.n; ++i) {
    MsgpackHead key;
    if (!r.read_head(key)) return keep();
    bool is_seq = false;
    if (key.enc == MsgpackEnc::Str || key.enc == MsgpackEnc::Bin) {
      const std::uint8_t* text = nullptr;
      if (!r.take(key.n, text)) return keep();
      is_seq = std::string_view(reinterpret_cast<const char*>(text), key.n) == "seq";
    } else if (key.enc == MsgpackEnc::Array || key.enc == MsgpackEnc::Map ||
               key.enc == MsgpackEnc::Ext) {
      // Reading the head of a container or ext key does not consume its contents, so the next read
      // would start inside the key.
      return keep();
    }
    const std::size_t value_start = r.offset();
    if (!r.skip_value(1)) return keep();
    if (is_seq) {
      // Bytes on both sides of the old number are copied as they are, so just the number is
      // encoded anew; it may take more or fewer bytes than before.
      out.append(reinterpret_cast<const char*>(payload.data()), value_start);
      MsgpackWriter(out).unsigned_integer(seq);
      out.append(reinterpret_cast<const char*>(payload.data()) + r.offset(),
                 payload.size() - r.offset());
      return true;
    }
  }
  return keep();
}

// The head is 1 + 8 + 4 = 13 bytes, which `read_frame` takes apart at offsets 0, 1 and 9. The
// length has four bytes, and the reader refuses one above kMaxPayload.
void append_frame(std::string& out, FrameKind kind, std::int64_t time_ns,
                  std::span<const std::uint8_t> payload) {
  out.push_back(static_cast<char>(kind));
  put_le(out, static_cast<std::uint64_t>(time_ns), 8);
  put_le(out, payload.size(), 4);
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
}

// ---------------------------------------------------------------------------------------------

struct Writer::Impl {
  int fd = -1;
  ZSTD_CCtx* cctx = nullptr;
  std::string stage;
  std::vector<char> out = std::vector<char>(ZSTD_CStreamOutSize());
  std::uint64_t written = 0;
  // True once the current zstd frame has taken input and until it is ended.
  bool frame_open = false;
  std::error_code failed;

  // Also cleans up when `create` fails after opening the file; after `close` the descriptor is -1
  // and is left alone.
  ~Impl() {
    if (fd >= 0) ::close(fd);
    ZSTD_freeCCtx(cctx);
  }

  std::error_code write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const auto n = ::write(fd, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_os_error();
      }
      data += n;
      size -= static_cast<std::size_t>(n);
      written += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  // Feeds the stage to zstd, ending the zstd frame when asked.
  std::error_code compress(ZSTD_EndDirective mode) {
    if (auto ec = compress(stage, mode)) return ec;
    stage.clear();
    return {};
  }

  // Feeds `bytes` to zstd, ending the zstd frame when asked.
  std::error_code compress(std::string_view bytes, ZSTD_EndDirective mode) {
    if (failed) return failed;
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    if (in.size > 0) frame_open = true;
    // Without this a flush with nothing new would write an empty zstd frame each time.
    if (mode == ZSTD_e_end && !frame_open) return {};
    for (;;) {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
      if (ZSTD_isError(left)) return failed = std::make_error_code(std::errc::io_error);
      if (auto ec = write_all(out.data(), o.pos)) return failed = ec;
      // When continuing, it is enough that zstd took the input, even if it still holds output
      // back. When ending, only a return of 0 says that the whole frame has come out, which may
      // take several rounds of `o`.
      const bool done = mode == ZSTD_e_continue ? in.pos == in.size : left == 0;
      if (done) break;
    }
    if (mode == ZSTD_e_end) frame_open = false;
    return {};
  }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() {
  // `impl_` is null after a move, and `close` returns at once when the file is closed already. A
  // writer still open gets its end frame here, with time 0, and no way to report an error.
  if (impl_) static_cast<void>(close(0));
}

tl::expected<Writer, std::error_code> Writer::create(const std::string& path) {
  // O_EXCL makes an existing file an error, so a recording is not overwritten; 0600 leaves it
  // readable by its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(last_os_error());
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->cctx = ZSTD_createCCtx();
  if (!impl->cctx) return tl::unexpected(std::make_error_code(std::errc::not_enough_memory));
  ZSTD_CCtx_setParameter(impl->cctx, ZSTD_c_compressionLevel, kLevel);
  // What repeats in a feed (keys, symbols, nearby prices) repeats within a few messages: a
  // window of kWindowLog keeps the ratio of the level's default (2 MiB) at half the memory.
  ZSTD_CCtx_setParameter(impl->cctx, ZSTD_c_windowLog, kWindowLog);
  ZSTD_CCtx_setParameter(impl->cctx, ZSTD_c_hashLog, kHashLog);
  ZSTD_CCtx_setParameter(impl->cctx, ZSTD_c_chainLog, kChainLog);
  // Each zstd frame carries a checksum of its content, so a changed byte makes the reader's
  // decompression fail.
  ZSTD_CCtx_setParameter(impl->cctx, ZSTD_c_checksumFlag, 1);
  impl->stage.reserve(kStageSize + 4096);
  return Writer(std::move(impl));
}

std::error_code Writer::append(FrameKind kind, std::int64_t time_ns,
                               std::span<const std::uint8_t> payload) {
  if (impl_->failed) return impl_->failed;
  append_frame(impl_->stage, kind, time_ns, payload);
  // Success means staged or handed to zstd; until `flush` or `close` the bytes may still be in
  // memory.
  if (impl_->stage.size() >= kStageSize) return impl_->compress(ZSTD_e_continue);
  return {};
}

std::error_code Writer::append_frames(std::string_view frames) {
  if (impl_->failed) return impl_->failed;
  if (impl_->stage.size() + frames.size() < kStageSize) {
    impl_->stage.append(frames);
    return {};
  }
  // A batch this size goes to zstd from where it lies, after what is staged: copied into the
  // stage, it would grow the stage to the largest batch ever written and keep that memory.
  if (auto ec = impl_->compress(ZSTD_e_continue)) return ec;
  return impl_->compress(frames, ZSTD_e_continue);
}

// Ends the zstd frame, so what was appended so far can be decompressed even if the process stops
// here; later frames start a new one, and the reader runs on across the boundary. The compressor's
// history starts over, so frequent flushing costs size. Only `close` forces the data to disk.
std::error_code Writer::flush() {
  return impl_->compress(ZSTD_e_end);
}

std::error_code Writer::close(std::int64_t end_time_ns) {
  if (impl_->fd < 0) return impl_->failed;
  // A failed writer gets no end frame, so its file reads as cut off.
  if (!impl_->failed) append_frame(impl_->stage, FrameKind::End, end_time_ns, {});
  auto ec = impl_->compress(ZSTD_e_end);
  // The first error is the one kept, and the descriptor is closed whatever went before. Syncing
  // needs the last compressed bytes written, hence the order.
  if (!ec && ::fsync(impl_->fd) != 0) ec = last_os_error();
  if (::close(impl_->fd) != 0 && !ec) ec = last_os_error();
  impl_->fd = -1;
  if (ec) impl_->failed = ec;
  return ec;
}

// Counts compressed bytes that the system accepted; staged frames and what zstd holds back are not
// in it.
std::uint64_t Writer::bytes_written() const {
  return impl_->written;
}

// ---------------------------------------------------------------------------------------------

struct Reader::Impl {
  Source source;
  ZSTD_DCtx* dctx = nullptr;
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(ZSTD_DStreamInSize());
  std::size_t in_pos = 0, in_size = 0;
  // Decompressed bytes not yet handed out: [begin, end) of `data`.
  std::vector<std::uint8_t> data;
  std::size_t begin = 0, end = 0;
  std::size_t zstd_left = 0;  // non-zero while a zstd frame is unfinished
  bool source_done = false;
  bool output_full = false;
  bool damaged = false;
  bool finished = false;
  bool truncated = false;
  bool saw_end = false;
  std::int64_t end_time = 0;
  Header header;

  ~Impl() { ZSTD_freeDCtx(dctx); }

  // Makes at least `want` decompressed bytes available; false when the stream ends first.
  bool fill(std::size_t want) {
    if (end - begin >= want) return true;
    if (begin > 0) {
      // Moves the unread rest to the front, which overwrites what earlier frame views point at: a
      // view lasts until the next read.
      std::memmove(data.data(), data.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (data.size() < want) data.resize(std::max(want, data.size() * 2));
    while (end < want) {
      if (damaged) return false;
      // More input is read only when the last block is used up and zstd has no output waiting.
      if (in_pos == in_size && !output_full) {
        if (source_done) return false;
        const auto n = source(in.data(), in.size());
        if (n <= 0) {
          source_done = true;
          damaged = n < 0;
          return false;
        }
        in_pos = 0;
        in_size = static_cast<std::size_t>(n);
      }
      // Decompress into all the room there is, so that one call does a lot of work.
      if (data.size() - end < ZSTD_DStreamOutSize()) data.resize(end + ZSTD_DStreamOutSize());
      ZSTD_inBuffer zin{in.data(), in_size, in_pos};
      ZSTD_outBuffer zout{data.data(), data.size(), end};
      const std::size_t r = ZSTD_decompressStream(dctx, &zout, &zin);
      in_pos = zin.pos;
      end = zout.pos;
      if (ZSTD_isError(r)) {
        damaged = true;
        // What came out before the error still counts, so whole frames ahead of the damage are
        // handed out.
        return end - begin >= want;
      }
      zstd_left = r;
      // zstd may hold more output than fitted; it must be drained before reading on.
      output_full = zout.pos == zout.size;
    }
    return true;
  }

  std::optional<FrameView> read_frame() {
    if (finished) return std::nullopt;
    if (!fill(kFrameHeadSize)) return stop();
    const std::uint8_t* p = data.data() + begin;
    const auto kind = static_cast<FrameKind>(p[0]);
    const auto time = static_cast<std::int64_t>(get_le(p + 1, 8));
    const auto length = static_cast<std::uint32_t>(get_le(p + 9, 4));
    // Checked before the payload is asked for, so a garbled length cannot make `fill` grow the
    // buffer without limit.
    if ((kind != FrameKind::Header && kind != FrameKind::Message && kind != FrameKind::Gap &&
         kind != FrameKind::BookReset && kind != FrameKind::End) ||
        length > kMaxPayload) {
      damaged = true;
      return stop();
    }
    if (!fill(kFrameHeadSize + length)) return stop();
    // Built from `data` again and not from `p`, which the second `fill` may have left dangling by
    // moving or growing the buffer.
    FrameView view{kind, time, {data.data() + begin + kFrameHeadSize, length}};
    begin += kFrameHeadSize + length;
    if (kind == FrameKind::End) {
      saw_end = true;
      end_time = time;
      return stop();
    }
    return view;
  }

  std::optional<FrameView> stop() {
    finished = true;
    // Only a recording that was closed properly ends with the end frame.
    truncated = !saw_end || damaged;
    return std::nullopt;
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

tl::expected<Reader, OpenError> Reader::open_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return tl::unexpected(
        OpenError{OpenError::Kind::Io, fmt::format("{}: {}", path, std::strerror(errno))});
  }
  // Copies of the lambda share one descriptor, which closes when the last of them goes.
  auto shared_fd = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  return open(
      [shared_fd](std::uint8_t* buffer, std::size_t size) -> std::ptrdiff_t {
        for (;;) {
          const auto n = ::read(*shared_fd, buffer, size);
          if (n < 0 && errno == EINTR) continue;
          return n;
        }
      },
      path);
}

tl::expected<Reader, OpenError> Reader::open(Source source, const std::string& name) {
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(source);
  impl->dctx = ZSTD_createDCtx();
  if (!impl->dctx) {
    return tl::unexpected(OpenError{OpenError::Kind::Io, fmt::format("{}: out of memory", name)});
  }
  auto first = impl->read_frame();
  // An empty file or one that is not zstd data gives no first frame and ends here.
  if (!first || first->kind != FrameKind::Header) {
    return tl::unexpected(OpenError{OpenError::Kind::NotRecording,
                                    fmt::format("{}: not a quillmere recording", name)});
  }
  auto header = decode_header(first->payload, name);
  if (!header) return tl::unexpected(std::move(header.error()));
  header->start_ns = first->time_ns;
  impl->header = std::move(*header);
  return Reader(std::move(impl));
}

const Header& Reader::header() const {
  return impl_->header;
}

std::optional<FrameView> Reader::next() {
  for (;;) {
    auto frame = impl_->read_frame();
    // A second header is not data; it is skipped like any frame this version does not play.
    if (frame && frame->kind == FrameKind::Header) continue;
    return frame;
  }
}

// Settled only once `next` has returned nullopt; until then it is false.
bool Reader::truncated() const {
  return impl_->truncated;
}

std::optional<std::int64_t> Reader::end_time_ns() const {
  if (!impl_->saw_end) return std::nullopt;
  return impl_->end_time;
}

}  // namespace quillmere::record
