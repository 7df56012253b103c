#pragma once
// The live preview's byte stream as camcast sends it to every client (the
// protocol word is x4s1): one JSON header line, then packets of a 28-byte
// little-endian header and a payload, back to back. Also the relay's status
// line. Nothing here touches the network or the camera.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/camerasdk/ins_camera.h"

namespace camcast {

enum Genre : uint8_t { kVideo = 1, kGyro = 2 };
constexpr uint8_t kDrapeauCle = 1;
constexpr size_t kTailleEntetePaquet = 28;
constexpr size_t kTailleEchantillon = 56;

// A packet built once per camera buffer and shared by every client's queue.
using Paquet = std::shared_ptr<const std::vector<uint8_t>>;

// The header line, line feed included.
const std::string& ligneEntete();

// CLOCK_REALTIME in nanoseconds.
int64_t maintenantNs();

// Header and payload; the arrival time is read now unless given.
Paquet paquet(Genre genre, uint8_t drapeaux, int64_t tempsCamera, const uint8_t* donnees, size_t longueur);
Paquet paquet(Genre genre, uint8_t drapeaux, int64_t tempsCamera, const uint8_t* donnees, size_t longueur,
              int64_t arriveeNs);

// The gyro payload: 56 bytes per sample, in the kit's order.
std::vector<uint8_t> chargeGyro(const std::vector<ins_camera::GyroData>& echantillons);

// True when the Annex-B buffer holds a sequence parameter set or an IDR
// slice (a client may start decoding there).
bool estCle(const uint8_t* donnees, size_t longueur);

// The status file's line: averages over the whole run, totals.
std::string ligneEtat(double secondes, int64_t images, int64_t octets, int64_t gyro, size_t clients);

}  // namespace camcast
