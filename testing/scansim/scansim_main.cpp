// scansim: writes a synthetic scan folder with its ground truth.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/core/common/numfmt.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/tripod.h"

using namespace quarlis::scansim;

namespace {

// Goes to stdout for --help and to stderr after a bad argument or a missing folder. The defaults
// quoted here are plain text: the values in force come from the initialisers of the option
// structs, so a changed default has to be changed in both places. A new option needs its lines
// here and a branch in main, since nothing links the two.
const char* kUsage =
    "usage: scansim [options] FOLDER\n"
    "Writes a synthetic handheld scan: LIDAR_<name>.bag (ROS 1, written by\n"
    "python3-rosbag), calibration/calib.json and the truth in FOLDER/truth/.\n"
    "\n"
    "  --seconds S         length of the scan (default: one tour of the scene)\n"
    "  --seed N            random seed (default 1)\n"
    "  --name NAME         scan name in LIDAR_<NAME>.bag (default scansim)\n"
    "  --scene building|corridor\n"
    "  --storeys 1|2|3     storeys of the building (2, 3: the walk takes the stairs)\n"
    "  --dwell STOREY[:LAPS]  the walk goes round that storey (0: the ground\n"
    "                      floor) LAPS more times (default 3)\n"
    "  --street            a façade across the street and an open front door;\n"
    "                      what is seen outside the building is labelled 6\n"
    "  --room-mirror       a mirror between rooms D and E (phantoms in room E)\n"
    "  --stairwell         room C a stair hall open through both storeys, with a\n"
    "                      landing and a gallery upstairs (with --storeys 2)\n"
    "  --attic             the top storey under a pitched roof, with two roof\n"
    "                      windows and a curved wall (with --storeys 2 or 3)\n"
    "  --surroundings      a fence and trees outside the building, seen through\n"
    "                      its windows (and the front door with --street)\n"
    "  --dappled           walls and floors dappled with blots of paint (texture\n"
    "                      for matching photos)\n"
    "  --corridor-length M length of the corridor scene (default 80)\n"
    "  --corridor-recesses N  door recesses along the corridor's walls (default 0)\n"
    "  --corridor-rooms    a small room behind each end wall of the corridor\n"
    "  --speed V           walking speed in m/s (default 1)\n"
    "  --aggressive        fast turns at 2 m/s\n"
    "  --stations N        tripod stations (a full turn each) along the walk\n"
    "  --station-places X,Y,Z[,X,Y,Z...]  stations at these places instead, in\n"
    "                      walk order (Z: the floor height of their storey, 0, 3 or 6)\n"
    "  --turn-seconds S    length of each station's turn (default 12; the runner's\n"
    "                      row spans the turn and both stills and must exceed 12 s)\n"
    "  --still-seconds S   still on the tripod before and after the turn (default 1.5)\n"
    "  --lever-arm M       optical centre M metres from the tripod axis (default 0)\n"
    "  --presses           write the STATION presses to photos360/index.csv\n"
    "  --station-photos W  with --presses, a W x W/2 360 photo of each station\n"
    "  --stair-pauses S    stand still S seconds at both ends of every flight\n"
    "  --lidar livox|vanjee  Livox CustomMsg or Vanjee PointCloud2\n"
    "  --rosette           Livox forward rosette instead of the 360-degree pattern\n"
    "  --points N          points per 10 Hz sweep (default 20000)\n"
    "  --range-noise M     range noise, 1 sigma (default 0.02)\n"
    "  --no-operator       the operator's body is not seen\n"
    "  --gap START:SECONDS no LiDAR message in that interval\n"
    "  --moving-start      under way from the first instant (no rest at the start)\n"
    "  --start-tilt DEG    held rolled by DEG at the start, levelled before walking\n"
    "  --imu-burst START:SECONDS  IMU reads +-150 g and +-60 rad/s in that interval\n"
    "  --imu-scale K       every IMU reading multiplied by K\n"
    "  --clock-offset S    device clock behind the recording clock by S seconds\n"
    "  --start-time T      first stamp, seconds since 1970 (default 1700000000)\n"
    "  --uncompressed      bag chunks without LZ4\n"
    "  --no-labels         skip truth/labels.bin\n"
    "GNSS beside the scan (placement in truth/placement.json):\n"
    "  --place LAT,LON,H,HEADING  the world origin on the Earth and the bearing\n"
    "                      of its +x axis (default 48.8566,2.3522,35,0)\n"
    "  --gnss-bag          gps_<name>.bag with GGA messages\n"
    "  --navsatfix         sensor_msgs/NavSatFix in the LiDAR bag\n"
    "  --gga-txt S         gga.txt (NMEA, 1 Hz), its clock S seconds behind\n"
    "  --ppk               EXPORT_quarlis/ppk_fixes.csv\n"
    "  --gnss-quality Q    GGA quality of the real-time fixes: 4 RTK fixed\n"
    "                      (default), 5 float, 2 DGPS, 1 autonomous, 0 none\n"
    "  --ppk-quality Q     quality written in the PPK file (default 4)\n"
    "  --gnss-noise M      horizontal noise, 1 sigma (default by quality)\n"
    "  --gnss-rate HZ      fixes a second in the bags and PPK file (default 5)\n"
    "\n"
    "Cameras (IMAGE_<name>.bag, truth/frames.csv, truth/calib_true.json):\n"
    "  --cameras LIST      front[,left][,right]: turns the cameras on\n"
    "  --camera-size WxH   calibrated (portrait) size (default 120x160; the\n"
    "                      scanner's is 3000x4000)\n"
    "  --camera-supersample N  samples per pixel side (default 2)\n"
    "  --camera-rate F     frames per second (default 2)\n"
    "  --camera-at-sweeps  one frame at each sweep's start instead\n"
    "  --camera-quality Q  JPEG quality (default 90)\n"
    "  --camera-clock-offset S  seconds added to the picture stamps\n"
    "  --camera-as-calibrated  store pictures portrait, as calibrated\n"
    "  --camera-flip180    an Eagle (JMK1): front and right stored turned\n"
    "  --camera-exposure T:G[,T:G...]  brightness gain G from second T on\n"
    "  --camera-blur I[,I...]  frame indices taken with motion blur\n"
    "  --camera-blur-seconds S  their shutter time (default 0.08)\n"
    "  --camera-cast R,G,B colour cast gains\n"
    "  --camera-extrinsic-error DEG  calib.json rotations off by DEG\n"
    "  --camera-position-error CM    calib.json camera positions off by CM centimetres\n"
    "  --preview360        the 360 camera's preview pictures (preview360/)\n"
    "  --preview360-width W  picture width (default 1664; height W/2)\n"
    "  --preview360-rate F pictures per second (default 2)\n"
    "  --preview360-cast R,G,B  colour cast gains\n"
    "  --preview360-lenses also each lens apart (preview360/lens0, lens1)\n"
    "  --video360          an external 360 camera's video (360/VID_0001.dido, truth/video360.json)\n"
    "  --video360-width W  its stitched width (default 512)\n"
    "  --video360-fps F    its frame rate (default 10)\n"
    "  --video360-start S  its first frame, seconds into the scan (default 1)\n"
    "  --video360-mount RX,RY,RZ,TX,TY,TZ  its mount: rotation vector (camera to LiDAR) and centre (m)\n"
    "Tripod scanner (JMK8) scan folder instead of a handheld walk:\n"
    "  --tripod N          N stations (1 to 5) in a room of checkered boxes:\n"
    "                      calibration/calib.json, stationK/taskK.bag, 18 photos\n"
    "                      per station, filtered/ chain files, truth/tripod.json\n"
    "  --tripod-photo WxH  photo size (default 640x480; the scanner's 4000x3000)\n"
    "  --tripod-points N   points per 10 Hz sweep (default 8000)\n"
    "  --tripod-chain-error M,DEG  each station's chained pose off by M metres\n"
    "                      and DEG degrees\n"
    "  --help              this text\n";

// Leaves `out` as it was when the text is no number, so an option's default survives a failed
// parse. Callers chain it after value() with &&, which keeps it from running on a value that was
// never given.
bool number(const std::string& text, double& out) {
    auto v = talvex::parseDouble(text);
    if (!v) return false;
    out = *v;
    return true;
}

// Numbers separated by `sep`; false when any piece is not one.
bool numbers(const std::string& text, char sep, std::vector<double>& out) {
    // Values from an earlier call are dropped first. After a failure `out` still holds the pieces
    // read before the bad one, so callers test the result before they use the list.
    out.clear();
    size_t start = 0;
    // The last piece has no separator after it, so the exit sits in the middle of the loop. With
    // "3,4" the first pass reads "3" and moves start to 2, the second finds no comma, reads "4"
    // and returns true with two values. On success the list thus holds one value more than there
    // are separators.
    for (;;) {
        const size_t end = text.find(sep, start);
        double v = 0;
        // A separator at the very end leaves start equal to the text's length, which substr still
        // accepts: the piece is then empty and goes to the number parser like the others.
        if (!number(text.substr(start, end == std::string::npos ? std::string::npos : end - start), v)) return false;
        out.push_back(v);
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

}  // namespace

// Reads the arguments from left to right into two option sets, then runs one of two generators:
// generateTripodScan when --tripod was given, otherwise generateScan. Parsing stops at the first
// bad argument, before either generator is called. The exit status is 0 for success or --help, 1
// when a generator reports an error and 2 for wrong usage.
int main(int argc, char** argv) {
    ScanSimOptions o;
    TripodOptions tripod;
    bool tripodScan = false;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current one and moves i onto it, so the loop does not read
        // it again as an option. It does not look at a leading dash, which is what lets negative
        // numbers through, as in "--clock-offset -0.5". At the end of the list it returns false
        // and leaves both i and `out` alone.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        // v, d and ok start afresh for each argument, so no value or failure carries over from the
        // option before.
        std::string v;
        double d = 0;
        bool ok = true;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--seconds") {
            ok = value(v) && number(v, o.durationSeconds);
        } else if (a == "--seed") {
            // The seed is read as a double and its fraction dropped: 3.7 gives the same scan as 3.
            // A negative seed is a usage error. The tripod scan takes its seed from here too.
            ok = value(v) && number(v, d) && d >= 0;
            o.seed = uint64_t(d);
        } else if (a == "--name") {
            ok = value(o.scanName);
        } else if (a == "--scene") {
            ok = value(v) && (v == "building" || v == "corridor");
            // A word that is neither scene also lands on Building here, but ok is already false
            // then and the program ends before the scene is used.
            o.scene = v == "corridor" ? SceneKind::Corridor : SceneKind::Building;
        } else if (a == "--storeys") {
            ok = value(v) && number(v, d);
            // The cast drops a fraction, so 2.9 means 2. Only the number's form is checked here;
            // its range is left to the generator, which gets the value as it stands.
            o.storeys = int(d);
        } else if (a == "--dwell") {
            ok = value(v);
            // The lap count is optional: "1:5" gives storey 1 and 5 laps, while "1" has no colon,
            // so substr takes the whole text as the storey and laps stays at 3.
            const size_t colon = v.find(':');
            double laps = 3;
            ok = ok && number(v.substr(0, colon), d) && (colon == std::string::npos || number(v.substr(colon + 1), laps));
            // A storey below 0 or from 100 up is stored as -2 rather than -1, because -1 means
            // that no storey was asked for. The bounds are tested before the cast, so the cast
            // sees only values an int can hold. A lap count outside 1 to 100 becomes 0 in the same
            // way. Neither case is a usage error at this point.
            o.dwellStorey = ok && d >= 0 && d < 100 ? int(d) : -2;
            o.dwellLaps = laps >= 1 && laps <= 100 ? int(laps) : 0;
        } else if (a == "--attic") {
            o.attic = true;
        } else if (a == "--street") {
            o.street = true;
        } else if (a == "--room-mirror") {
            o.roomMirror = true;
        } else if (a == "--stairwell") {
            o.stairwell = true;
        } else if (a == "--surroundings") {
            o.surroundings = true;
        } else if (a == "--dappled") {
            o.dappled = true;
        } else if (a == "--corridor-length") {
            ok = value(v) && number(v, o.corridorLength);
        } else if (a == "--corridor-recesses") {
            ok = value(v) && number(v, d);
            o.corridorRecesses = int(d);
        } else if (a == "--corridor-rooms") {
            o.corridorEndRooms = true;
        } else if (a == "--speed") {
            ok = value(v) && number(v, o.walkSpeed);
        } else if (a == "--aggressive") {
            o.aggressive = true;
        } else if (a == "--stations") {
            ok = value(v) && number(v, d);
            o.stations = int(d);
        } else if (a == "--station-places") {
            std::vector<double> c;
            // The count must be a multiple of three, as each place is x, y and floor height: six
            // numbers make two places, read at k = 0 and k = 3. The test also keeps c[k + 2]
            // inside the list.
            ok = value(v) && numbers(v, ',', c) && !c.empty() && c.size() % 3 == 0;
            // A repeated option replaces the earlier places instead of adding to them, so the last
            // list given wins.
            o.stationPlaces.clear();
            for (size_t k = 0; ok && k < c.size(); k += 3) o.stationPlaces.push_back({c[k], c[k + 1], c[k + 2]});
        } else if (a == "--turn-seconds") {
            ok = value(v) && number(v, o.stationTurnSeconds);
        } else if (a == "--still-seconds") {
            ok = value(v) && number(v, o.stationStillSeconds);
        } else if (a == "--lever-arm") {
            ok = value(v) && number(v, o.stationLeverArm);
        } else if (a == "--stair-pauses") {
            ok = value(v) && number(v, o.stairPauseSeconds);
        } else if (a == "--presses") {
            o.stationPresses = true;
        } else if (a == "--station-photos") {
            double d = 0;
            // The photo is half as high as it is wide, so a width of 2 is the least that leaves
            // one row of pixels.
            ok = value(v) && number(v, d) && d >= 2 && d <= 16384;
            o.stationPhotoWidth = int(d);
        } else if (a == "--lidar") {
            ok = value(v) && (v == "livox" || v == "vanjee");
            o.lidar = v == "vanjee" ? LidarKind::Vanjee : LidarKind::Livox;
        } else if (a == "--rosette") {
            o.pattern = PatternKind::Rosette;
        } else if (a == "--points") {
            ok = value(v) && number(v, d);
            o.pointsPerSweep = int(d);
        } else if (a == "--range-noise") {
            ok = value(v) && number(v, o.rangeNoise);
        } else if (a == "--no-operator") {
            o.operatorVisible = false;
        } else if (a == "--gap") {
            ok = value(v);
            size_t colon = v.find(':');
            // The colon is required here, and it is tested before the text is split: without one,
            // colon + 1 would wrap round to 0 and the whole text would be read as the length.
            // "20:5" drops the LiDAR messages for 5 s from second 20 on.
            ok = ok && colon != std::string::npos && number(v.substr(0, colon), o.lidarGapStart) &&
                 number(v.substr(colon + 1), o.lidarGapSeconds);
        } else if (a == "--start-tilt") {
            // The sign is kept and gives the side the scanner is rolled to; a tilt of 90 degrees
            // or more either way is refused.
            ok = value(v) && number(v, o.startTiltDeg) && std::abs(o.startTiltDeg) < 90;
        } else if (a == "--moving-start") {
            o.movingStart = true;
        } else if (a == "--imu-burst") {
            ok = value(v);
            size_t colon = v.find(':');
            // Split as for --gap, with both parts required: "10:0.5" makes the readings impossible
            // for half a second from second 10 on.
            ok = ok && colon != std::string::npos && number(v.substr(0, colon), o.imuBurstStart) &&
                 number(v.substr(colon + 1), o.imuBurstSeconds);
        } else if (a == "--imu-scale") {
            ok = value(v) && number(v, o.imuScale);
        } else if (a == "--place") {
            ok = value(v);
            // The four values wait in p until all of them have parsed, so the placement is never
            // set in part.
            double p[4];
            size_t start = 0;
            for (int k = 0; k < 4 && ok; ++k) {
                // The first three values must each end at a comma; the fourth runs to the end of
                // the text. For "48.8566,2.3522,35,0" the pieces end at 7, 14, 17 and 19. When a
                // comma is missing, ok turns false and the loop stops before start is used again.
                const size_t comma = k < 3 ? v.find(',', start) : v.size();
                ok = comma != std::string::npos && number(v.substr(start, comma - start), p[k]);
                start = comma + 1;
            }
            if (ok) {
                o.gnss.latitude = p[0];
                o.gnss.longitude = p[1];
                o.gnss.height = p[2];
                o.gnss.headingDeg = p[3];
            }
        } else if (a == "--gnss-bag") {
            o.gnss.gpsBag = true;
        } else if (a == "--navsatfix") {
            o.gnss.navSatFix = true;
        } else if (a == "--gga-txt") {
            o.gnss.ggaText = true;
            // The offset is a required value, not an optional one: give 0 for a GGA clock that
            // agrees with the recording.
            ok = value(v) && number(v, o.gnss.ggaClockOffsetSeconds);
        } else if (a == "--ppk") {
            o.gnss.ppkFixes = true;
        } else if (a == "--gnss-quality") {
            ok = value(v) && number(v, d);
            o.gnss.quality = int(d);
        } else if (a == "--ppk-quality") {
            ok = value(v) && number(v, d);
            o.gnss.ppkQuality = int(d);
        } else if (a == "--gnss-noise") {
            ok = value(v) && number(v, o.gnss.noise);
        } else if (a == "--gnss-rate") {
            ok = value(v) && number(v, o.gnss.rate);
        } else if (a == "--clock-offset") {
            // The offset is taken away from the record time to get the header stamp: with 2, a
            // message recorded at 1700000010 is stamped 1700000008. A negative value puts the
            // device clock ahead.
            ok = value(v) && number(v, o.clockOffsetSeconds);
        } else if (a == "--start-time") {
            ok = value(v) && number(v, o.startTime);
        } else if (a == "--uncompressed") {
            o.compressLz4 = false;
        } else if (a == "--no-labels") {
            o.writeLabels = false;
        } else if (a == "--cameras") {
            ok = value(v);
            o.cameras.enabled = true;
            // The condition is <= so that an empty name after a trailing comma is still looked at
            // and refused. With "front,left" the names start at 0 and 6, and the next start, 11,
            // is past the length of 10 and ends the loop.
            for (size_t at = 0; ok && at <= v.size();) {
                const size_t end = std::min(v.find(',', at), v.size());
                const std::string name = v.substr(at, end - at);
                if (name == "left") o.cameras.left = true;
                else if (name == "right") o.cameras.right = true;
                else ok = name == "front";
                at = end + 1;
            }
        } else if (a == "--camera-size") {
            std::vector<double> wh;
            // The separator is a small x. The count is tested before the two values are read, so
            // wh[1] exists whenever it is used.
            ok = value(v) && numbers(v, 'x', wh) && wh.size() == 2;
            if (ok) {
                o.cameras.width = int(wh[0]);
                o.cameras.height = int(wh[1]);
            }
        } else if (a == "--camera-supersample") {
            ok = value(v) && number(v, d);
            o.cameras.supersample = int(d);
        } else if (a == "--camera-rate") {
            ok = value(v) && number(v, o.cameras.rate);
        } else if (a == "--camera-at-sweeps") {
            o.cameras.atSweeps = true;
        } else if (a == "--camera-quality") {
            ok = value(v) && number(v, d);
            o.cameras.jpegQuality = int(d);
        } else if (a == "--camera-clock-offset") {
            ok = value(v) && number(v, o.cameras.clockOffset);
        } else if (a == "--camera-as-calibrated") {
            o.cameras.storeLandscape = false;
        } else if (a == "--camera-flip180") {
            o.cameras.flip180 = true;
        } else if (a == "--camera-exposure") {
            ok = value(v);
            // Walks the list as --cameras does, then splits each piece at its colon. "0:1,5:0.4"
            // gives gain 1 from the start and 0.4 from second 5. An empty piece can never yield
            // two numbers, so a trailing comma is refused. Steps are kept in the order given, and
            // a repeated option adds to them.
            for (size_t at = 0; ok && at <= v.size();) {
                const size_t end = std::min(v.find(',', at), v.size());
                std::vector<double> tg;
                ok = numbers(v.substr(at, end - at), ':', tg) && tg.size() == 2;
                if (ok) o.cameras.exposure.push_back({tg[0], tg[1]});
                at = end + 1;
            }
        } else if (a == "--camera-blur") {
            std::vector<double> frames;
            ok = value(v) && numbers(v, ',', frames);
            // Frame indices add up over repeated options, and a fraction is dropped. Counting is
            // per camera, so one index blurs that frame in every camera that is on.
            for (double f : frames) o.cameras.blurFrames.push_back(int(f));
        } else if (a == "--camera-blur-seconds") {
            ok = value(v) && number(v, o.cameras.blurSeconds);
        } else if (a == "--camera-cast") {
            std::vector<double> c;
            ok = value(v) && numbers(v, ',', c) && c.size() == 3;
            if (ok) o.cameras.cast = {c[0], c[1], c[2]};
        } else if (a == "--camera-extrinsic-error") {
            ok = value(v) && number(v, o.cameras.extrinsicErrorDeg);
        } else if (a == "--camera-position-error") {
            ok = value(v) && number(v, o.cameras.extrinsicErrorCm);
        } else if (a == "--preview360") {
            o.preview360.enabled = true;
        } else if (a == "--preview360-width") {
            // Sets the size only; the pictures themselves are turned on by --preview360 or
            // --preview360-lenses. The lower bound of 2 keeps a height of at least one pixel.
            ok = value(v) && number(v, d) && d >= 2 && d <= 16384;
            o.preview360.width = int(d);
        } else if (a == "--preview360-rate") {
            ok = value(v) && number(v, o.preview360.rate) && o.preview360.rate > 0;
        } else if (a == "--preview360-lenses") {
            // Asking for the separate lenses turns the preview on as well, so --preview360 need
            // not be given with it.
            o.preview360.enabled = o.preview360.lensPictures = true;
        } else if (a == "--preview360-cast") {
            std::vector<double> c;
            ok = value(v) && numbers(v, ',', c) && c.size() == 3;
            if (ok) o.preview360.cast = {c[0], c[1], c[2]};
        } else if (a == "--video360") {
            o.video360.enabled = true;
        } else if (a == "--video360-width") {
            ok = value(v) && number(v, d) && d >= 4 && d <= 16384;
            o.video360.width = int(d);
            // Each of the --video360 options turns the video on, so setting its width, rate, start
            // or mount is enough to get one.
            o.video360.enabled = true;
        } else if (a == "--video360-fps") {
            ok = value(v) && number(v, o.video360.fps) && o.video360.fps > 0 && o.video360.fps <= 120;
            o.video360.enabled = true;
        } else if (a == "--video360-start") {
            ok = value(v) && number(v, o.video360.startSeconds) && o.video360.startSeconds >= 0;
            o.video360.enabled = true;
        } else if (a == "--video360-mount") {
            std::vector<double> c;
            // The rotation vector's length is its angle in radians. The default, 1.2092 on each
            // axis, has length 2.0944, which is 120 degrees about the diagonal: it takes the
            // camera's z to the LiDAR's x and the camera's y to the LiDAR's z.
            ok = value(v) && numbers(v, ',', c) && c.size() == 6;
            if (ok) {
                o.video360.rotation = {c[0], c[1], c[2]};
                o.video360.lever = {c[3], c[4], c[5]};
            }
            o.video360.enabled = true;
        } else if (a == "--tripod") {
            ok = value(v) && number(v, d) && d >= 1 && d <= 5;
            tripod.stations = int(d);
            // The flag chooses the generator after all arguments are read, so --tripod may stand
            // anywhere among them. The other --tripod options fill in their values without setting
            // it, and have no effect on a handheld scan.
            tripodScan = true;
        } else if (a == "--tripod-photo") {
            std::vector<double> c;
            // The count comes first in the chain because c[0] and c[1] may be read only once two
            // values are known to exist. Both sides must lie between 8 and 16384 pixels.
            ok = value(v) && numbers(v, 'x', c) && c.size() == 2 && c[0] >= 8 && c[1] >= 8 && c[0] <= 16384 &&
                 c[1] <= 16384;
            if (ok) tripod.photoWidth = int(c[0]), tripod.photoHeight = int(c[1]);
        } else if (a == "--tripod-points") {
            ok = value(v) && number(v, d) && d >= 1 && d <= 1e6;
            tripod.pointsPerSweep = int(d);
        } else if (a == "--tripod-chain-error") {
            std::vector<double> c;
            ok = value(v) && numbers(v, ',', c) && c.size() == 2;
            if (ok) tripod.chainErrorMetres = c[0], tripod.chainErrorDeg = c[1];
        } else if (!a.empty() && a[0] != '-' && folder.empty()) {
            folder = a;
        } else {
            ok = false;
        }
        // The message names the option, not its value: "--seed abc" is reported as '--seed',
        // because `a` was copied before value() moved on.
        if (!ok) {
            std::fprintf(stderr, "scansim: bad argument '%s'\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    if (folder.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (tripodScan) {
        // Of the handheld options only the seed reaches the tripod scan; the others are parsed and
        // checked but not passed on.
        tripod.seed = o.seed;
        const TripodResult t = generateTripodScan(folder, tripod);
        if (!t.ok) {
            std::fprintf(stderr, "scansim: %s\n", t.error.c_str());
            return 1;
        }
        // bags and points are read by the same index, so entry i of one must belong to entry i of
        // the other.
        for (size_t i = 0; i < t.bags.size(); ++i)
            std::fputs((t.bags[i] + ": " + talvex::formatInt(t.points[i]) + " points\n").c_str(), stdout);
        return 0;
    }
    ScanSimResult r = generateScan(folder, o);
    if (!r.ok) {
        std::fprintf(stderr, "scansim: %s\n", r.error.c_str());
        return 1;
    }
    std::string summary = r.bagPath + ": " + talvex::formatInt(r.sweeps) + " sweeps, " +
                          talvex::formatInt(r.imuSamples) + " IMU samples, " +
                          talvex::formatFixed(r.duration, 1) + " s, " +
                          talvex::formatFixed(r.pathLength, 1) + " m walked\n";
    // Lines for pictures and video appear only when the generator reports some, so a plain scan
    // prints a single line. The preview line builds its path from the folder, as the result
    // carries only a count for those pictures.
    if (r.images > 0) summary += r.imageBagPath + ": " + talvex::formatInt(r.images) + " pictures\n";
    if (!r.video360Path.empty()) summary += r.video360Path + "\n";
    if (r.previews360 > 0) summary += folder + "/preview360: " + talvex::formatInt(r.previews360) + " pictures\n";
    std::fputs(summary.c_str(), stdout);
    return 0;
}
