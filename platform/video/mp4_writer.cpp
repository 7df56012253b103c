/*
 * Drives one libx264 encoder and one MP4 muxer whose output reaches the temporary file through two
 * callbacks, `writeBytes` and `seekBytes`. A frame goes from BGRA through swscale into the one
 * reused frame, then to the encoder, and `drain` moves finished packets on to the muxer. Errors
 * after construction are kept as text in `m_error`, which the later steps check before doing more
 * work. `finish` must run to get a video; without it the destructor discards the temporary file.
 */
#include "platform/video/mp4_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quarlis::video {
namespace {

std::string avText(int code)
{
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// umask can only be read by setting it, so it is set to 0 and put back at once. The constructor
// needs it because mkostemp creates files with mode 0600: with a mask of 022 the video gets 0644,
// as an ordinarily created file would.
mode_t currentUmask()
{
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

Mp4Writer::Mp4Writer(std::string path, Mp4Settings settings) : m_path(std::move(path)), m_settings(std::move(settings))
{
  // The temporary name stays in the destination's folder so that the final rename never crosses
  // file systems. "/a/b.mp4" gives "/a/.b.mp4.tmpXXXXXX"; a bare "b.mp4" gives
  // "./.b.mp4.tmpXXXXXX".
  const size_t slash = m_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : m_path.substr(0, slash));
  const std::string base = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
  std::string pattern = dir + "/." + base + ".tmpXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // A path that ends in a slash has no file name, so it is refused as a directory without touching
  // the disk.
  m_fd = base.empty() ? -1 : ::mkostemp(name.data(), O_CLOEXEC);
  if (m_fd < 0) {
    const int err = base.empty() ? EISDIR : errno;
    throw Mp4WriterError(Mp4WriterError::Kind::cannotCreate,
                         "Impossible de créer la vidéo « " + m_path + " » : " + std::strerror(err) + ".");
  }
  m_temporary.assign(name.data());
  ::fchmod(m_fd, 0666 & ~currentUmask());

  // The destructor does not run when a constructor throws, so this must free what exists so far
  // and remove the temporary file itself.
  auto unavailable = [&](const std::string& why) {
    release();
    ::unlink(m_temporary.c_str());
    throw Mp4WriterError(Mp4WriterError::Kind::encoderUnavailable, why);
  };
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) unavailable("Encodeur H.264 (libx264) introuvable.");
  // yuv420p stores one chroma sample for each 2×2 block of pixels, hence the even sizes.
  if (m_settings.width < 2 || m_settings.height < 2 || m_settings.width % 2 || m_settings.height % 2 ||
      m_settings.framesPerSecond < 1)
    unavailable("Taille de vidéo non paire ou cadence nulle.");

  if (avformat_alloc_output_context2(&m_format, nullptr, "mp4", nullptr) < 0 || !m_format)
    unavailable("Format MPEG-4 indisponible.");
  constexpr int kBufferSize = 1 << 16;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
  // Opened for writing only, so there is no read callback. The seek callback is needed because the
  // muxer goes back to fill in sizes it learns at the end.
  m_io = buffer ? avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &Mp4Writer::writeBytes,
                                     &Mp4Writer::seekBytes)
                : nullptr;
  if (!m_io) {
    av_free(buffer);
    unavailable("Mémoire insuffisante pour la vidéo.");
  }
  m_format->pb = m_io;
  m_format->flags |= AVFMT_FLAG_CUSTOM_IO;

  m_codec = avcodec_alloc_context3(codec);
  if (!m_codec) unavailable("Mémoire insuffisante pour la vidéo.");
  const AVRational timeBase{1, m_settings.framesPerSecond};
  m_codec->width = m_settings.width;
  m_codec->height = m_settings.height;
  m_codec->time_base = timeBase;
  m_codec->framerate = {m_settings.framesPerSecond, 1};
  m_codec->pix_fmt = AV_PIX_FMT_YUV420P;
  m_codec->bit_rate = m_settings.averageBitRate;
  // swscale's BGRA to YUV uses BT.601 limited range: say so in the stream.
  m_codec->colorspace = AVCOL_SPC_SMPTE170M;
  m_codec->color_range = AVCOL_RANGE_MPEG;
  // MP4 keeps the SPS and PPS in its header rather than in the stream. The flag must be set before
  // the encoder opens, since opening is what produces them for `avcodec_parameters_from_context`
  // to copy.
  if (m_format->oformat->flags & AVFMT_GLOBALHEADER) m_codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(m_codec->priv_data, "preset", m_settings.preset.c_str(), 0);
  if (const int r = avcodec_open2(m_codec, codec, nullptr); r < 0)
    unavailable("Encodeur H.264 indisponible : " + avText(r) + ".");

  m_stream = avformat_new_stream(m_format, nullptr);
  if (!m_stream || avcodec_parameters_from_context(m_stream->codecpar, m_codec) < 0)
    unavailable("Flux vidéo impossible à créer.");
  // Only a request: `avformat_write_header` may choose another time base, which is why `drain`
  // rescales.
  m_stream->time_base = timeBase;
  m_stream->avg_frame_rate = m_codec->framerate;
  if (const int r = avformat_write_header(m_format, nullptr); r < 0)
    unavailable("Écriture de la vidéo impossible : " + avText(r) + ".");

  m_frame = av_frame_alloc();
  m_packet = av_packet_alloc();
  if (!m_frame || !m_packet) unavailable("Mémoire insuffisante pour la vidéo.");
  m_frame->format = AV_PIX_FMT_YUV420P;
  m_frame->width = m_settings.width;
  m_frame->height = m_settings.height;
  if (av_frame_get_buffer(m_frame, 0) < 0) unavailable("Mémoire insuffisante pour la vidéo.");
  m_sws = sws_getContext(m_settings.width, m_settings.height, AV_PIX_FMT_BGRA, m_settings.width, m_settings.height,
                         AV_PIX_FMT_YUV420P, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  if (!m_sws) unavailable("Conversion BGRA vers YUV indisponible.");
}

Mp4Writer::~Mp4Writer()
{
  release();
  if (!m_renamed && !m_temporary.empty()) ::unlink(m_temporary.c_str());
}

// Can run on a half-built writer and more than once, as each pointer is cleared after it is freed.
// The muxer goes before the I/O context it points to. The buffer is freed through `m_io` because
// libavformat may have replaced the one first allocated.
void Mp4Writer::release()
{
  sws_freeContext(m_sws);
  m_sws = nullptr;
  av_frame_free(&m_frame);
  av_packet_free(&m_packet);
  avcodec_free_context(&m_codec);
  if (m_format) {
    avformat_free_context(m_format);
    m_format = nullptr;
    m_stream = nullptr;
  }
  if (m_io) {
    av_freep(&m_io->buffer);
    avio_context_free(&m_io);
  }
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

void Mp4Writer::fail(const std::string& what, int code)
{
  // The first failure is the cause; later ones would only hide it.
  if (!m_error.empty()) return;
  m_error = code ? what + " : " + avText(code) + "." : what;
}

int Mp4Writer::writeBytes(void* self, uint8_t* data, int size)
{
  auto* w = static_cast<Mp4Writer*>(self);
  int done = 0;
  // write may take only part of the data or be interrupted by a signal, so it is repeated until
  // all is written. A write of zero bytes counts as an I/O error, which keeps the loop from
  // spinning.
  while (done < size) {
    const ssize_t n = ::write(w->m_fd, data + done, size_t(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
    done += int(n);
  }
  return done;
}

int64_t Mp4Writer::seekBytes(void* self, int64_t offset, int whence)
{
  auto* w = static_cast<Mp4Writer*>(self);
  // With this flag libavformat asks for the file's size and the position must not move.
  if (whence & AVSEEK_SIZE) {
    struct stat st{};
    return ::fstat(w->m_fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(w->m_fd, off_t(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : int64_t(at);
}

bool Mp4Writer::drain(bool flushing)
{
  for (;;) {
    const int r = avcodec_receive_packet(m_codec, m_packet);
    // EAGAIN means the encoder wants more frames before it gives another packet. EOF is the normal
    // end only after the null frame sent by `finish`.
    if (r == AVERROR(EAGAIN) || (flushing && r == AVERROR_EOF)) return true;
    if (r < 0) {
      fail("Encodage H.264 échoué", r);
      return false;
    }
    // Frame 3 at 1/24 s becomes 1536 if the muxer chose 1/12288.
    av_packet_rescale_ts(m_packet, m_codec->time_base, m_stream->time_base);
    m_packet->stream_index = m_stream->index;
    const int w = av_interleaved_write_frame(m_format, m_packet);
    av_packet_unref(m_packet);
    if (w < 0) {
      fail("Écriture de la vidéo échouée", w);
      return false;
    }
  }
}

void Mp4Writer::append(const uint8_t* bgra, size_t bytesPerRow, int64_t frameIndex)
{
  if (failed() || m_finished) return;
  // `m_lastIndex` starts at -1, so 0 is the lowest index taken. Gaps are allowed; repeats are not.
  if (frameIndex <= m_lastIndex) {
    fail("Images de la vidéo hors d'ordre.", 0);
    return;
  }
  if (bytesPerRow < size_t(m_settings.width) * 4) {
    fail("Image plus étroite que la vidéo.", 0);
    return;
  }
  // The encoder may still hold the previous picture's buffer for lookahead; this gives the frame a
  // new one in that case, so that the conversion does not overwrite it.
  if (const int r = av_frame_make_writable(m_frame); r < 0) {
    fail("Mémoire insuffisante pour la vidéo", r);
    return;
  }
  const uint8_t* planes[1] = {bgra};
  const int strides[1] = {int(bytesPerRow)};
  sws_scale(m_sws, planes, strides, 0, m_settings.height, m_frame->data, m_frame->linesize);
  m_frame->pts = frameIndex;
  // The frame object is reused, so the previous rectangle would otherwise stay attached.
  av_frame_remove_side_data(m_frame, AV_FRAME_DATA_REGIONS_OF_INTEREST);
  if (m_favoured) {
    AVFrameSideData* side = av_frame_new_side_data(m_frame, AV_FRAME_DATA_REGIONS_OF_INTEREST, sizeof(AVRegionOfInterest));
    if (side) {
      auto* roi = reinterpret_cast<AVRegionOfInterest*>(side->data);
      roi->self_size = sizeof(AVRegionOfInterest);
      roi->left = m_favoured->left;
      roi->top = m_favoured->top;
      roi->right = m_favoured->right;
      roi->bottom = m_favoured->bottom;
      // A negative offset means a finer quantiser: a boost of 0.3 becomes -3/10.
      roi->qoffset = av_d2q(-m_favoured->boost, 1000);
    }
  }
  if (const int r = avcodec_send_frame(m_codec, m_frame); r < 0) {
    fail("Encodage H.264 échoué", r);
    return;
  }
  m_lastIndex = frameIndex;
  ++m_frames;
  drain(false);
}

// Applies to frames appended afterwards, until the next call. The rectangle is cut to the picture:
// at width 640, 600…700 becomes 600…640. An empty or reversed one, or a boost not above 0, removes
// the favour.
void Mp4Writer::favourRegion(int left, int top, int right, int bottom, double boost)
{
  left = std::clamp(left, 0, m_settings.width);
  right = std::clamp(right, left, m_settings.width);
  top = std::clamp(top, 0, m_settings.height);
  bottom = std::clamp(bottom, top, m_settings.height);
  if (right > left && bottom > top && boost > 0)
    m_favoured = Region{left, top, right, bottom, std::min(boost, 1.0)};
  else
    m_favoured.reset();
}

bool Mp4Writer::finish()
{
  // A second call only repeats the first one's verdict.
  if (m_finished) return !failed();
  m_finished = true;
  if (!failed() && m_frames == 0) fail("La vidéo ne contient aucune image.", 0);
  if (!failed()) {
    if (const int r = avcodec_send_frame(m_codec, nullptr); r < 0)
      fail("Encodage H.264 échoué", r);
    else
      drain(true);
  }
  if (!failed()) {
    if (const int r = av_write_trailer(m_format); r < 0) fail("Écriture de l'index de la vidéo échouée", r);
  }
  if (!failed()) {
    // Bytes may still wait in the I/O buffer, and `avio_flush` returns nothing, so its failure has
    // to be read from the context.
    avio_flush(m_io);
    if (m_io->error < 0) fail("Écriture de la vidéo échouée", m_io->error);
  }
  // The data must be on disk before the rename, or a crash could leave the destination's name on
  // an incomplete file.
  if (!failed() && ::fsync(m_fd) != 0)
    fail(std::string("Écriture de la vidéo échouée : ") + std::strerror(errno) + ".", 0);
  // Taken out of the member so that `release` does not close it a second time. A failing close
  // counts as a failed write and prevents the rename.
  const int fd = m_fd;
  m_fd = -1;
  if (fd >= 0 && ::close(fd) != 0 && !failed())
    fail(std::string("Écriture de la vidéo échouée : ") + std::strerror(errno) + ".", 0);
  if (!failed()) {
    if (::rename(m_temporary.c_str(), m_path.c_str()) != 0)
      fail("Impossible de placer la vidéo « " + m_path + " » : " + std::strerror(errno) + ".", 0);
    else
      m_renamed = true;
  }
  release();
  if (!m_renamed) ::unlink(m_temporary.c_str());
  return !failed();
}

}  // namespace quarlis::video
