/*
 * Lays out the preview stream's bytes in memory, field by field, and hands each packet over as an
 * immutable shared buffer. A gyro packet takes two steps: chargeGyro packs the samples, then
 * paquet puts the header in front of them. estCle only inspects a video buffer; paquet writes the
 * flags it is given, so the caller has to carry the answer into them.
 */
#include "device/preview_stream.h"

#include <time.h>

#include <cstdio>

#include "engine/core/common/binio.h"

namespace camcast {

const std::string& ligneEntete() {
    static const std::string ligne =
        "{\"proto\":\"x4s1\",\"codec\":\"h264\",\"disposition\":\"double_fisheye_apercu\","
        "\"camera\":\"Insta360 X4\",\"horloge_arrivee\":\"CLOCK_REALTIME ns\"}\n";
    return ligne;
}

int64_t maintenantNs() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_nsec);
}

Paquet paquet(Genre genre, uint8_t drapeaux, int64_t tempsCamera, const uint8_t* donnees, size_t longueur) {
    return paquet(genre, drapeaux, tempsCamera, donnees, longueur, maintenantNs());
}

Paquet paquet(Genre genre, uint8_t drapeaux, int64_t tempsCamera, const uint8_t* donnees, size_t longueur,
              int64_t arriveeNs) {
    talvex::ByteWriter w;
    w.reserve(kTailleEntetePaquet + longueur);
    w.text("X4S1");
    w.u8(genre);
    w.u8(drapeaux);
    // Two reserved bytes bring the header to 4 + 1 + 1 + 2 + 8 + 8 + 4 = 28 bytes, which must stay
    // equal to kTailleEntetePaquet.
    w.u16(0);
    w.i64(tempsCamera);
    w.i64(arriveeNs);
    w.u32(uint32_t(longueur));
    w.bytes(donnees, longueur);
    return std::make_shared<const std::vector<uint8_t>>(std::move(w.buffer()));
}

std::vector<uint8_t> chargeGyro(const std::vector<ins_camera::GyroData>& echantillons) {
    talvex::ByteWriter w;
    w.reserve(echantillons.size() * kTailleEchantillon);
    for (const auto& g : echantillons) {
        w.i64(g.timestamp);
        for (double v : {g.ax, g.ay, g.az, g.gx, g.gy, g.gz}) w.f64(v);
    }
    return std::move(w.buffer());
}

bool estCle(const uint8_t* d, size_t len) {
    // A start code beginning in the last four bytes is not looked at.
    for (size_t i = 0; i + 4 < len; ++i) {
        if (d[i] != 0 || d[i + 1] != 0) continue;
        size_t entete;
        if (d[i + 2] == 1)
            entete = i + 3;
        else if (d[i + 2] == 0 && d[i + 3] == 1)
            entete = i + 4;
        else
            continue;
        if (entete >= len) continue;
        // The low five bits hold the NAL type: 0x65 gives 5 (IDR slice), 0x67 gives 7 (sequence
        // parameter set).
        const int type = d[entete] & 0x1f;
        if (type == 7 || type == 5) return true;
    }
    return false;
}

std::string ligneEtat(double secondes, int64_t images, int64_t octets, int64_t gyro, size_t clients) {
    // The relay never sets a locale: the decimal point stays a point.
    char ligne[160];
    std::snprintf(ligne, sizeof ligne, "%.0f s | %.1f i/s | %.1f Mbit/s | gyro %ld | clients %zu\n", secondes,
                  double(images) / secondes, double(octets) * 8 / secondes / 1000000, long(gyro), clients);
    return ligne;
}

}  // namespace camcast
