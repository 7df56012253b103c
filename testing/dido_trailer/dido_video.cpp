/*
 * Turns RGB frames held in memory into an MP4 with two H.264 video streams and puts the trailer
 * bytes behind it. Both public functions check their frames, make a scratch folder beside the
 * target, dump the frames there as raw video and pass ffmpeg's input arguments to one shared
 * encoding step. They differ in where the streams come from: two separate inputs, or one panorama
 * input that a filter graph splits in two. Errors travel back as text, and the scratch folder is
 * removed on every return path once it exists.
 */
#include "testing/dido_trailer/dido_video.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/subprocess.h"

namespace quarlis::testing::dido {

namespace {

namespace fs = std::filesystem;

// A private folder beside the video for the raw frames, removed at the end.
struct WorkDir {
    // Stays empty when the folder could not be made, so callers test it before building file names
    // from it.
    fs::path path;
    explicit WorkDir(const std::string& beside) {
        // mkdtemp replaces the six X's in the buffer it is given, hence the local mutable string.
        // The parent folder of the video must already exist.
        std::string tmpl = beside + ".frames-XXXXXX";
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor. Hand a
    // WorkDir on by reference: a copy would delete the folder at the end of its own life.
    ~WorkDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// Raw video has no frame marks, so ffmpeg cuts it by size alone and one short frame would shift
// all those after it. A 4 by 2 frame must hold 4 * 2 * 3 = 24 bytes.
std::string checkFrames(const Frames& f, const char* what) {
    if (f.width <= 0 || f.height <= 0 || f.rgb.empty()) return std::string(what) + ": no frames";
    for (const std::string& frame : f.rgb)
        if (frame.size() != size_t(f.width) * size_t(f.height) * 3) return std::string(what) + ": a frame of the wrong size";
    return {};
}

// ffmpeg applies options to the input that follows them, so size, pixel format and rate must stand
// before -i. The headerless file cannot supply them itself.
std::vector<std::string> rawInput(const fs::path& file, const Frames& f, double fps) {
    return {"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", talvex::formatInt(f.width) + "x" + talvex::formatInt(f.height),
            "-r", talvex::formatShortest(fps), "-i", file.string()};
}

bool writeRaw(const fs::path& file, const Frames& f) {
    std::ofstream out(file, std::ios::binary);
    for (const std::string& frame : f.rgb) out.write(frame.data(), std::streamsize(frame.size()));
    // Flushing first brings out write errors still hidden in the buffer; a failed open also ends
    // here as false.
    return bool(out.flush());
}

// Runs ffmpeg on the inputs and mappings, then writes media + trailer.
std::string encode(const std::string& path, const WorkDir& work, std::vector<std::string> args,
                   const std::vector<uint8_t>& trailer, const Encoding& encoding) {
    // ffmpeg writes into the scratch folder, so a failed run leaves an existing file at path
    // untouched.
    const std::string media = (work.path / "media.mp4").string();
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The options carry no stream number and so apply to both lens streams. With yuv420p, libx264
    // needs an even width and height; an odd size comes back as an ffmpeg failure.
    if (encoding.lossless)
        argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv444p"});
    else
        argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "16", "-pix_fmt", "yuv420p"});
    argv.insert(argv.end(), {"-f", "mp4", media});
    talvex::ChildCommand ff;
    ff.argv = argv;
    std::string err;
    // Gathers ffmpeg's messages for the error text; err is captured by reference and must outlive
    // runChild.
    ff.onStderrLine = [&](const std::string& line) { err += line + "\n"; };
    ff.timeoutSeconds = 600;
    const talvex::ChildResult ran = talvex::runChild(ff);
    if (!ran.started) return "cannot start ffmpeg (install ffmpeg): " + ran.error;
    if (ran.exitCode != 0) return "ffmpeg failed on the lens streams: " + err;
    std::string bytes;
    if (!talvex::readWholeFile(media, bytes)) return "cannot read the lens streams";
    // Media and trailer are joined in memory and written in one call, so the trailer ends up as
    // the very last bytes of the file.
    bytes.append(trailer.begin(), trailer.end());
    if (!talvex::writeFileAtomically(path, bytes)) return "cannot write " + path;
    return {};
}

}  // namespace

// Each lens is checked on its own; nothing here requires both to have the same size or number of
// frames.
std::string writeDidoVideo(const std::string& path, const Frames& lens0, const Frames& lens1,
                           const std::vector<uint8_t>& trailer, const Encoding& encoding) {
    for (const auto& [f, what] : {std::pair{&lens0, "lens 0"}, std::pair{&lens1, "lens 1"}})
        if (std::string e = checkFrames(*f, what); !e.empty()) return e;
    WorkDir work(path);
    if (work.path.empty()) return "cannot make a folder beside " + path;
    const fs::path raw0 = work.path / "lens0.rgb", raw1 = work.path / "lens1.rgb";
    if (!writeRaw(raw0, lens0) || !writeRaw(raw1, lens1)) return "cannot write the raw frames";
    std::vector<std::string> args = rawInput(raw0, lens0, encoding.fps);
    const auto second = rawInput(raw1, lens1, encoding.fps);
    args.insert(args.end(), second.begin(), second.end());
    // Input order decides the lens order. Without explicit maps ffmpeg would pick just one video
    // stream.
    args.insert(args.end(), {"-map", "0:v", "-map", "1:v"});
    return encode(path, work, args, trailer, encoding);
}

std::string writeDidoFromPanoramas(const std::string& path, const Frames& panoramas,
                                   const std::vector<uint8_t>& trailer, const Encoding& encoding) {
    if (std::string e = checkFrames(panoramas, "panoramas"); !e.empty()) return e;
    // An equirectangular view spans 360 by 180 degrees. The crops below also rely on this ratio to
    // cut the picture into two squares.
    if (panoramas.width != 2 * panoramas.height) return "panoramas: the width must be twice the height";
    WorkDir work(path);
    if (work.path.empty()) return "cannot make a folder beside " + path;
    const fs::path raw = work.path / "panoramas.rgb";
    if (!writeRaw(raw, panoramas)) return "cannot write the raw frames";
    const std::string w = talvex::formatInt(panoramas.width), h = talvex::formatInt(panoramas.height);
    // The stitching mirrors last, so the mirror comes first here.
    std::vector<std::string> args = rawInput(raw, panoramas, encoding.fps);
    // For 640 by 320 panoramas, v360 draws both fisheyes side by side in a 640 by 320 picture. The
    // crops then take 320 by 320 squares at x = 0 for lens 0 and x = 320 for lens 1. The split is
    // needed because a filter output can be consumed only once.
    args.insert(args.end(), {"-filter_complex",
                             "[0:v]hflip,v360=input=equirect:output=dfisheye:h_fov=193:v_fov=193:w=" + w + ":h=" + h +
                                 ",split[a][b];[a]crop=" + h + ":" + h + ":0:0[l0];[b]crop=" + h + ":" + h + ":" + h +
                                 ":0[l1]",
                             "-map", "[l0]", "-map", "[l1]"});
    return encode(path, work, args, trailer, encoding);
}

}  // namespace quarlis::testing::dido
