/*
 * Chooses one source of GNSS fixes for a scan, fits the SLAM trajectory onto them and moves the
 * cloud. A GNSS bag in the folder settles the branch: its PPK file is used if preferred, otherwise
 * its GGA messages, and the LiDAR bag and gga.txt are then not consulted. Fitting and moving are
 * separate steps: compute leaves the cloud alone and apply runs only once a fit exists, so an
 * empty result means an unmoved cloud. Log lines and notices are emitted along the way, the source
 * line before the fit is tried.
 */
#include "engine/georef/georeference.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"
#include "engine/georef/georef_fit.h"
#include "engine/georef/gnss_readers.h"

namespace talvex::Georeference {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    // The cast matters for accented file names: std::tolower is undefined for a negative char
    // other than EOF.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string num(long long v) { return formatInt(v); }

std::pair<double, double> altRange(const std::vector<Fix>& fixes) {
    // Without this return, fixes[0] below would read past an empty list.
    if (fixes.empty()) return {0, 0};
    double lo = fixes[0].alt, hi = fixes[0].alt;
    for (const Fix& f : fixes) {
        lo = std::min(lo, f.alt);
        hi = std::max(hi, f.alt);
    }
    return {lo, hi};
}

void coherence(const std::string& word, double threshold, double residual, long long nFixes) {
    // The comparison is strict, so a residual equal to the threshold still counts as plausible.
    // With a threshold of 5, 5.2 m warns and 4.9 m does not.
    if (residual > threshold) {
        elog("⚠ trajectoire SLAM INCOHÉRENTE avec le " + word + " : écart RMS " + formatFixed(residual, 1) + " m sur " +
             num(nFixes) +
             " positions (un GPS autonome s'écarte de 2 à 5 m, le RTK de quelques cm) — le SLAM a très probablement "
             "glissé, nuage à vérifier");
        // The number after the bar is the residual in whole metres: 5.2 gives
        // "slam_gps_incoherent|5".
        Notice::set("slam_gps_incoherent|" + formatFixed(residual, 0));
    } else {
        elog("cohérence SLAM / " + word + " : écart RMS " + formatFixed(residual, 1) + " m sur " + num(nFixes) +
             " positions (trajet plausible)");
    }
}

// A source was named in the log but gave no fit: say so, or its line reads
// like a success.
void stayedLocal() {
    elog("géoréférencement : moins de 5 fixes appariés à la trajectoire (à 2 s près) — nuage laissé en repère local");
}

// Raw RTK measurements and a base beside the scan: post-processing can still
// give centimetre positions.
bool ppkPossible(const std::string& folder) {
    bool rover = false, base = false;
    for (const std::string& raw : folderNames(folder)) {
        const std::string n = lower(raw);
        // Names are compared in lower case, so RTK_0001.BIN counts as a rover file. Only names are
        // looked at, not contents.
        if (n.starts_with("rtk_") && n.ends_with(".bin")) rover = true;
        if (n.ends_with(".rtcm") || n.ends_with(".obs") || n.ends_with(".ubx")) base = true;
    }
    return rover && base;
}

// Branches A and B end here.
std::optional<Info> fitAndApply(PointCloud& cloud, const std::vector<TrajPose>& trajectory,
                                const std::vector<Fix>& fixes, bool sourceLogged) {
    const auto r = compute(trajectory, fixes, false);
    if (!r) {
        // The flag is true when the caller has already logged a source; otherwise a failed fit
        // returns silently.
        if (sourceLogged) stayedLocal();
        return std::nullopt;
    }
    apply(r->cy, r->sy, r->tx, r->ty, r->tz, cloud);
    // This check comes after the move and only reports: a cloud whose residual exceeds 5 m stays
    // placed.
    coherence("GNSS", 5, r->info.residual, r->info.nFixes);
    return r->info;
}

// Real-time GGA of the GNSS bag, with the diagnosis of unusable fixes.
std::optional<Info> fromGGA(PointCloud& cloud, const std::vector<TrajPose>& trajectory, const std::string& folder,
                            const std::vector<Fix>& gga) {
    // This selection decides the branch and the logged tier; the fit itself receives the full gga
    // list.
    const std::vector<Fix> u = usable(gga);
    if (u.size() >= 5) {
        const Tier tier = bestTier(u);
        const auto [lo, hi] = altRange(tier.fixes);
        elog("géoréférencement : GGA temps réel (" + tier.label + ", altitude GGA " + formatFixed(lo, 2) + " à " +
             formatFixed(hi, 2) + " m)");
        return fitAndApply(cloud, trajectory, gga, true);
    }
    // A bag without GGA messages ends here with no line logged, which also protects the gga[0]
    // reads below.
    if (gga.empty()) return fitAndApply(cloud, trajectory, gga, false);

    // The two best values are tracked separately, so the satellite count and HDOP logged may come
    // from different messages.
    int maxSats = gga[0].sats;
    double minHdop = gga[0].hdop;
    std::vector<Fix> autonomous;
    for (const Fix& f : gga) {
        maxSats = std::max(maxSats, f.sats);
        minHdop = std::min(minHdop, f.hdop);
        // Quality 1 is enough here, unlike for placing the cloud. These fixes feed the diagnosis
        // and the coherence check.
        if (f.qual >= 1 && f.sats >= 4 && f.hdop > 0 && f.hdop <= 20) autonomous.push_back(f);
    }
    const size_t k = autonomous.size();
    if (k < 5)
        elog("géoréférencement IMPOSSIBLE : " + num((long long)gga.size()) + " trames GGA, aucune exploitable (au mieux " +
             num(maxSats) + " satellite(s), HDOP " + formatFixed(minHdop, 1) + ") — nuage laissé en repère local");
    else
        elog("géoréférencement IMPOSSIBLE : " + num((long long)gga.size()) +
             " trames GGA en position AUTONOME seulement (jusqu'à " + num(maxSats) + " satellites, HDOP " +
             formatFixed(minHdop, 1) + "), aucune correction RTK (qualité GGA 1) — nuage laissé en repère local");
    const bool ppk = ppkPossible(folder);
    if (ppk) elog("… mais les mesures brutes RTK + la base sont là : le PPK peut récupérer ce scan");
    // Four autonomous fixes give "gnss_unusable" and eight give "gnss_nofix"; the _ppk suffix is
    // added when rover and base files are both present.
    Notice::set(k < 5 ? (ppk ? "gnss_unusable_ppk" : "gnss_unusable") : (ppk ? "gnss_nofix_ppk" : "gnss_nofix"));
    if (k >= 20) {
        // This fit is used only to judge the trajectory; its transform is not applied to the
        // cloud.
        if (const auto r = compute(trajectory, autonomous, true)) {
            std::vector<double> hdops;
            for (const Fix& f : autonomous) hdops.push_back(f.hdop);
            std::sort(hdops.begin(), hdops.end());
            // The median HDOP sets the tolerance: with 25 fixes it is hdops[12], and a value of
            // 1.4 allows 10 m where 1.0 or less allows 5 m.
            coherence("GPS autonome", hdops[k / 2] <= 1.0 ? 5 : 10, r->info.residual, r->info.nFixes);
        }
    }
    // No usable fix: the fit fails and the cloud stays local, as logged.
    return fitAndApply(cloud, trajectory, gga, false);
}

}  // namespace

std::vector<std::string> folderNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads report an unreadable folder through ec instead of throwing.
    fs::directory_iterator it(folder, ec), end;
    // The system lists a folder in no fixed order; name order makes the
    // choice repeatable.
    for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    // A failure halfway through also discards the names already read, so callers do not choose
    // from a partial listing.
    if (ec) return {};
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> gnssBagIn(const std::string& folder) {
    for (const std::string& name : folderNames(folder)) {
        const std::string n = lower(name);
        // Matching uses the lowered copy, but the path is built from the original name, which a
        // case-sensitive file system needs.
        if (n.starts_with("gps") && fs::path(n).extension() == ".bag") return (fs::path(folder) / name).string();
    }
    return std::nullopt;
}

std::optional<Info> georeference(PointCloud& cloud, const std::vector<TrajPose>& trajectory,
                                 const std::string& folder, const std::string& lidarBag) {
    if (const auto gnssBag = gnssBagIn(folder)) {
        const std::string ppkFile = (fs::path(folder) / "EXPORT_quarlis" / "ppk_fixes.csv").string();
        std::error_code ec;
        const std::vector<Fix> ppk = fs::exists(ppkFile, ec) ? readPPKFixes(ppkFile) : std::vector<Fix>{};
        // The GGA list is read even when PPK exists, because preferPPK compares the two and
        // alignPPK needs it for the clock.
        const std::vector<Fix> gga = readGPSBag(*gnssBag);
        if (ppk.size() >= 5) {
            const PpkChoice choice = preferPPK(ppk, gga);
            if (choice.usePPK) {
                const std::vector<Fix> fixes = alignPPK(ppk, gga);
                const auto [lo, hi] = altRange(fixes);
                elog("géoréférencement : PPK (ppk_fixes.csv, " + num((long long)fixes.size()) + " fixes, " +
                     bestTier(usable(fixes)).label + ", hauteur ellipsoïdale " + formatFixed(lo, 2) + " à " +
                     formatFixed(hi, 2) + " m)");
                // Once PPK is chosen there is no return to GGA: if too few fixes pair, the cloud
                // stays local.
                return fitAndApply(cloud, trajectory, fixes, true);
            }
            elog("géoréférencement : PPK IGNORÉ — " + num(choice.ppkCm) + " fixes cm sur " + num((long long)ppk.size()) +
                 " époques (solution restée « float », biais métrique possible) ; le temps réel en a " +
                 num(choice.ggaCm) + " → temps réel utilisé");
            Notice::set("ppk_float_ignored");
        }
        return fromGGA(cloud, trajectory, folder, gga);
    }

    // No GNSS bag: the LiDAR bag's own fixes, else the scanner's gga.txt.
    std::vector<Fix> fixes = readNavSatFixBag(lidarBag);
    std::string label = "NavSatFix dans le bag";
    // gga.txt carries times without a date, so the first trajectory time is needed to place them;
    // an empty trajectory skips this source.
    if (fixes.size() <= 4 && !trajectory.empty()) {
        const std::vector<Fix> g = readGGAText(folder, trajectory[0].time);
        if (!g.empty()) {
            // The aligned list replaces any NavSatFix fixes, even if it ends up shorter than five.
            fixes = alignClock(usable(g), trajectory);
            label = "gga.txt (Eagle)";
            if (fixes.size() < 5) {
                int maxSats = g[0].sats;
                for (const Fix& f : g) maxSats = std::max(maxSats, f.sats);
                elog("géoréférencement IMPOSSIBLE : " + num((long long)g.size()) + " trames dans gga.txt, " +
                     "aucune exploitable (au mieux " + num(maxSats) + " satellite(s)) — repère local");
            }
        }
    }
    // Too few NavSatFix fixes and no gga.txt end silently; the gga.txt case has logged its own
    // line above.
    if (fixes.size() < 5) return std::nullopt;
    // Quality 4 and above counts both RTK fixed and RTK float.
    const long long rtk = std::count_if(fixes.begin(), fixes.end(), [](const Fix& f) { return f.qual >= 4; });
    elog("géoréférencement : " + num((long long)fixes.size()) + " fixes (" + label + ", dont " + num(rtk) + " en RTK)");
    const auto r = compute(trajectory, fixes, false);
    if (!r) {
        stayedLocal();
        return std::nullopt;
    }
    // This branch applies the fit without a coherence check, so it adds no line or notice about
    // the residual.
    apply(r->cy, r->sy, r->tx, r->ty, r->tz, cloud);
    return r->info;
}

}  // namespace talvex::Georeference
