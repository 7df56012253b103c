/*
 * Turns a scan's point cloud into a coloured triangle mesh stored beside its building model. A
 * selection of points gets normals and goes through two external programs, PoissonRecon to build
 * the surface and SurfaceTrimmer to cut it back, with files in a private work folder carrying the
 * data from one to the next. Coordinates are first shifted by the offset in the model's meta.json,
 * so that the mesh shares the model's frame. The result reaches its final place only after each
 * step has succeeded.
 */
#include "engine/plan/maillage_export.h"

#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/program_paths.h"
#include "engine/core/common/subprocess.h"
#include "engine/core/common/work_folder.h"
#include "engine/plan/maquette_export.h"

namespace talvex::MaillageExport {

namespace {

// The building model's offset, and whether it proposes a mesh (absent: yes).
struct Meta {
    std::array<double, 3> offset{};
    bool maillage = true;
};

// The offset is mandatory and must be exactly three numbers; otherwise nothing is returned. The
// maillage flag is lenient: anything but an explicit false leaves it at yes.
std::optional<Meta> readMeta(const std::string& path) {
    std::string text;
    if (!readWholeFile(path, text)) return std::nullopt;
    // With exceptions turned off, malformed text comes back as a discarded value, tested on the
    // next line.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto off = doc.find("offset");
    if (off == doc.end() || !off->is_array() || off->size() != 3) return std::nullopt;
    Meta m;
    for (size_t a = 0; a < 3; ++a) {
        if (!(*off)[a].is_number()) return std::nullopt;
        m.offset[a] = (*off)[a].get<double>();
    }
    const auto mesh = doc.find("maillage");
    if (mesh != doc.end() && mesh->is_boolean() && !mesh->get<bool>()) m.maillage = false;
    return m;
}

void putF32(std::string& out, float v) {
    char b[4];
    std::memcpy(b, &v, 4);  // little-endian hosts only
    out.append(b, 4);
}

}  // namespace

// Looks in the folder named by the environment first, then in poisson/ beside the running program.
// A configured folder without the tool does not stop the search.
std::optional<std::string> outil(const std::string& name) {
    std::vector<std::string> candidates;
    if (const auto dir = getEnv("DODUZ_POISSON_DIR")) candidates.push_back(*dir + "/" + name);
    const std::string here = runningProgramFolder();
    if (!here.empty()) candidates.push_back(here + "/poisson/" + name);
    for (const std::string& c : candidates)
        if (isExecutableFile(c)) return c;
    return std::nullopt;
}

// Runs a program to its end and returns its exit code, or -1 if it could not be started. The
// program's output is discarded, so this code is what the caller has to report.
int32_t lancer(const std::string& executable, const std::vector<std::string>& arguments) {
    ChildCommand command;
    command.argv = {executable};
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    // The mesh tools' OpenMP threads otherwise spin between parallel loops,
    // taking from the user's other work (and from each other on a busy
    // machine) processors they do not use; the caller's own choice stands.
    command.env = childEnvironment();
    if (!getEnv("OMP_WAIT_POLICY")) command.env->push_back("OMP_WAIT_POLICY=PASSIVE");
    command.out = ChildCommand::Out::Discard;
    command.err = ChildCommand::Err::Discard;
    const ChildResult r = runChild(command);
    return r.started ? int32_t(r.exitCode) : -1;
}

// Returns the number of triangles written, -2 if a tool is not found, -3 if the model declines a
// mesh, and 0 for other failures or too little data. Callers should treat values of zero or less
// as no new mesh.
int64_t build(const PointCloud& cloud, const std::string& visiteDir) {
    const auto poisson = outil("PoissonRecon"), trimmer = outil("SurfaceTrimmer");
    if (!poisson || !trimmer) {
        elog("maillage : PoissonRecon / SurfaceTrimmer introuvables");
        return -2;
    }
    const auto stations = MaquetteExport::lireStations(visiteDir);
    const std::string folder = visiteDir + "/maquette";
    // Without stations or points the file is not even read, and the case ends like a missing
    // model.
    const auto meta = stations.empty() || cloud.isEmpty() ? std::nullopt : readMeta(folder + "/meta.json");
    if (!meta) {
        elog("maillage : maquette absente (meta.json)");
        return 0;
    }
    if (!meta->maillage) {
        elog("maillage : non proposé pour ce scan (peu de surfaces planes)");
        return -3;
    }

    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    const std::vector<uint32_t> sel = MaquetteExport::selectionner(cloud, stations, 12, 0.02);
    // Too small a selection ends here, before the normals and the external programs.
    if (sel.size() < 1001) return 0;

    const size_t n = sel.size();
    std::vector<float> x(n), y(n), z(n);
    for (size_t k = 0; k < n; ++k) {
        const uint32_t i = sel[k];
        // Subtracted in double and narrowed afterwards, so that rounding applies to the small
        // local value.
        x[k] = float(double(cloud.x[i]) - meta->offset[0]);
        y[k] = float(double(cloud.y[i]) - meta->offset[1]);
        z[k] = float(double(cloud.z[i]) - meta->offset[2]);
    }
    // The stations take the same shift, because normales receives them together with the shifted
    // points.
    std::vector<std::array<double, 3>> local;
    for (const auto& s : stations)
        local.push_back({s.p[0] - meta->offset[0], s.p[1] - meta->offset[1], s.p[2] - meta->offset[2]});
    const std::vector<float> normals = normales(x, y, z, local, 0.08f, 30);
    elog("maillage : " + formatInt((long long)n) + " points, normales en " + formatFixed(elapsed(), 0) + " s");

    // A private folder: a name in the shared temporary folder could be made
    // beforehand by another user, and two builds in one process would meet.
    WorkFolder work("maillage-");
    const std::string points = work.path() + "/points.ply", raw = work.path() + "/poisson.ply",
                      trimmed = work.path() + "/trim.ply";
    // The properties must stay in the order in which the loop below writes them: six floats and
    // three bytes, 27 bytes per point, so 1001 points take 27,027 bytes after the header.
    std::string ply = "ply\nformat binary_little_endian 1.0\nelement vertex " + formatInt((long long)n) +
                      "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\n"
                      "property float nz\nproperty uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
    ply.reserve(ply.size() + 27 * n);
    // Colour is used only if all three channels cover every point; otherwise each point is written
    // in the same grey.
    const bool colour = cloud.red.size() == cloud.x.size() && cloud.green.size() == cloud.x.size() &&
                        cloud.blue.size() == cloud.x.size();
    for (size_t k = 0; k < n; ++k) {
        putF32(ply, x[k]), putF32(ply, y[k]), putF32(ply, z[k]);
        putF32(ply, normals[3 * k]), putF32(ply, normals[3 * k + 1]), putF32(ply, normals[3 * k + 2]);
        const uint32_t i = sel[k];
        if (colour) ply += char(cloud.red[i]), ply += char(cloud.green[i]), ply += char(cloud.blue[i]);
        else ply.append(3, char(180));
    }
    if (!work.ok() || !writeFileAtomically(points, ply)) return 0;
    // Frees the buffer, already on disk, before the memory-hungry reconstruction starts.
    ply = {};

    // Stays text because it merely becomes a command argument.
    const std::string depth = getEnv("DODUZ_MAILLAGE_PROFONDEUR").value_or("10");
    // --density stores a value per vertex that SurfaceTrimmer needs for its --trim threshold;
    // without it the next step has nothing to cut by.
    const int32_t rc = lancer(*poisson, {"--in", points, "--out", raw, "--depth", depth, "--colors", "--density",
                                         "--parallel", "1"});
    if (rc != 0) {
        elog("maillage : PoissonRecon rc=" + formatInt(rc));
        return 0;
    }
    const int32_t rcTrim = lancer(*trimmer, {"--in", raw, "--out", trimmed, "--trim", "7", "--removeIslands"});
    // The trimmed file is read only after a zero exit code. A log line with rc=0 therefore means
    // that the program succeeded but its mesh could not be read.
    const auto mesh = rcTrim == 0 ? lireMaillage(trimmed) : std::nullopt;
    if (!mesh) {
        elog("maillage : SurfaceTrimmer rc=" + formatInt(rcTrim));
        return 0;
    }
    // glTF wants at least one element in every accessor.
    if (mesh->idx.empty()) {
        elog("maillage : aucun triangle restant après SurfaceTrimmer");
        return 0;
    }
    // Earlier returns never touch this path, so a mesh from a previous build survives a failed
    // one.
    if (!ecrireGLB(folder + "/maillage.glb", mesh->pos, mesh->col, mesh->idx)) return 0;
    const int64_t triangles = int64_t(mesh->idx.size() / 3);
    elog("maillage : " + formatInt(triangles) + " triangles en " + formatFixed(elapsed(), 0) + " s → maillage.glb");
    return triangles;
}

}  // namespace talvex::MaillageExport
