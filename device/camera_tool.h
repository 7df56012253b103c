#pragma once
// What the camera tools share: the exit codes, the state file, opening the
// first camera on USB under a watchdog, and a camera file's download with
// retries and progress. The tools link nothing but this and the camera kit,
// so they build for the scanner as they are.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/camerasdk/ins_camera.h"

namespace camtool {

enum Sortie : int {
    kFait = 0,
    kUsage = 2,
    kAucuneCamera = 3,
    kOuvertureRefusee = 4,
    kOperationRefusee = 5,
    kTransfertEchoue = 6,
};

enum class Outil { camcast, camreel, camsnap };

// The phase word the scanner's scripts read in /tmp/station_etat; a file
// that cannot be written is passed over.
void etat(const char* mot);

// Rewrites a small state file whole; a file that cannot be written is passed over.
void remplacerFichier(const char* chemin, const std::string& texte);

// The first camera on USB, open. No camera: the process ends with 3. A
// refused open ends it with 4, except for camcast, which gets none back. An
// Open() that hangs past the watchdog ends the process by SIGALRM.
std::shared_ptr<ins_camera::Camera> ouvrir(Outil outil);

enum class Usage { camreelStop, camreelPullLast, camsnap };

// Up to three attempts, a pause after each failed one; the progress lines,
// the completion line and the watchdog's re-arming as the use asks.
bool telecharger(ins_camera::Camera& camera, const std::string& cheminCamera, const std::string& cheminLocal,
                 Usage usage);

// Pauses through nanosleep(), resumed after a signal.
void pauseMs(int64_t ms);

// The camera file's extension: from the last dot of its name to the end, or
// `parDefaut` when the name has none.
std::string extension(const std::string& cheminCamera, const std::string& parDefaut);

// Creates one folder level (0755); an existing folder or an error is passed over.
void creerDossier(const std::string& dossier);

// A result line on standard output, flushed at once: a watchdog may end the
// process before the next one.
void resultat(const std::string& ligne);

}  // namespace camtool
