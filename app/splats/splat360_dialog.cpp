/*
 * Shows the dialog that turns a 360 video into a splat dataset: it takes the format and photo
 * rate, copies the video into the project when needed, and starts the run. The state lives in m_s;
 * handlers change it and then call refresh(), which sets the widgets to match. A copy goes from
 * download() through repeated copyChunk() calls, one per turn of the event loop, to copyEnded(),
 * which handles success and failure alike. While a copy or run is active, reject() refuses to
 * close the dialog.
 */
#include "app/splats/splat360_dialog.h"

#include "app/core/loc.h"
#include "app/core/project_layout.h"
#include "app/splats/splat360_run.h"
#include "app/tours/dido_import.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/icons.h"
#include "app/widgets/theme.h"

#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <stdio.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace quarlis::app {

namespace {

// One chunk is copied per turn of the event loop, so this size bounds how long the window goes
// without handling input.
constexpr qint64 kChunk = 4 << 20;
constexpr qint64 kRefreshMs = 120;

// A list line that sets the format when clicked.
class Choice : public QFrame {
 public:
  // `icon` is an output: it hands the new label back to the dialog, whose refresh() later swaps
  // the picture to show which format is chosen.
  Choice(QWidget* parent, QLabel*& icon, const QString& title, const QString& detail, std::function<void()> onTap)
      : QFrame(parent), m_onTap(std::move(onTap))
  {
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 4, 4, 4);
    icon = new QLabel(this);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    auto* t = new QLabel(title, this);
    t->setWordWrap(true);
    texts->addWidget(t);
    if (!detail.isEmpty()) {
      auto* d = new QLabel(detail, this);
      d->setWordWrap(true);
      d->setProperty("role", "muted");
      QFont small = d->font();
      small.setPointSizeF(small.pointSizeF() * 0.85);
      d->setFont(small);
      texts->addWidget(d);
    }
    row->addLayout(texts, 1);
  }

 protected:
  // The choice is made on release and only inside the frame, so dragging off before letting go
  // cancels it.
  void mouseReleaseEvent(QMouseEvent* e) override
  {
    if (isEnabled() && rect().contains(e->position().toPoint()) && m_onTap)
      m_onTap();
  }

 private:
  std::function<void()> m_onTap;
};

}  // namespace

// What a copy must remember between turns of the event loop, including its two open files.
struct SplatDialog::Copy {
  QFile source, part;
  QString destination;
  // lastRefresh starts one interval in the past, so the first chunk updates the display even at 0
  // ms.
  qint64 size = 0, copied = 0, lastRefresh = -kRefreshMs;
  bool partMade = false;  // the .part is ours to remove
  QElapsedTimer clock;
};

SplatDialog::SplatDialog(const QString& videoPath, const QString& projectDir, const QString& format, QWidget* parent)
    : QDialog(parent ? parent->window() : nullptr), m_videoPath(videoPath), m_projectDir(projectDir)
{
  // Both hooks are plain members that a caller can replace after construction, as a test does to
  // supply its own programs.
  locate = [](const QString& name) { return DidoImport::locate(name); };
  openFolder = [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
  m_s.format = format.isEmpty() ? QStringLiteral("splat") : format;
  // A video whose path starts with the project's directory is used where it lies; otherwise
  // m_s.video stays unset and refresh() offers Download in place of Generate.
  if (!projectDir.isEmpty() && videoPath.startsWith(projectDir))
    m_s.video = videoPath;
  setObjectName(QStringLiteral("splatDialog"));
  setWindowTitle(l10n::tr("splat360_title"));
  setModal(true);
  // refresh() uses the widgets that build() creates, so this order matters.
  build();
  refresh();
}

// Defined here, after Copy, so that the member holding it destroys a complete type.
SplatDialog::~SplatDialog() = default;

// Gives the two paths whether or not the files exist, and nothing when there is no project.
std::optional<std::pair<QString, QString>> SplatDialog::maskPaths() const
{
  if (m_projectDir.isEmpty())
    return std::nullopt;
  QString dir;
  try {
    dir = ProjectLayout::videosDir(m_projectDir);
  } catch (const std::exception&) {
    // When the project's layout cannot be worked out, the masks are looked for in its 360 folder.
    dir = m_projectDir + QStringLiteral("/360");
  }
  return std::pair{dir + QStringLiteral("/operator_mask_lens0.png"), dir + QStringLiteral("/operator_mask_lens1.png")};
}

// One mask alone counts as none; the mask screen can leave just the lens-0 file when writing the
// second one fails.
bool SplatDialog::hasMasks() const
{
  const auto paths = maskPaths();
  return paths && QFileInfo::exists(paths->first) && QFileInfo::exists(paths->second);
}

// 50,000,000 of 200,000,000 bytes after 2000 ms gives "25 % · 25,0 Mo/s". The first checks avoid
// dividing by zero for an empty file or a clock still at 0, and the decimal comma is used in
// whatever language the interface is.
QString SplatDialog::copyStatus(qint64 copied, qint64 size, qint64 elapsedMs)
{
  const double fraction = size < 1 ? 0.0 : double(copied) / double(size);
  const double speed = elapsedMs < 1 ? 0.0 : double(copied) / 1e6 / (double(elapsedMs) / 1000.0);
  return QString::number(fraction * 100, 'f', 0) + QStringLiteral(" % · ") +
         QString::number(speed, 'f', 1).replace('.', ',') + QStringLiteral(" Mo/s");
}

// Window "0003", lens 1, yaw 45 and pitch -30 give "f0003_l1_y45_p-30".
QString SplatDialog::viewName(const QString& window, int lens, int yaw, int pitch)
{
  return QStringLiteral("f%1_l%2_y%3_p%4").arg(window).arg(lens).arg(yaw).arg(pitch);
}

// Window k ends at k × 60 / photosPerMinute seconds: window 3 at 18 photos a minute ends at 10 s,
// so a cutoff of 9 drops it and a cutoff of 10 keeps it. A cutoff of zero or less drops nothing.
bool SplatDialog::pastCutoff(const QString& window, double photosPerMinute, double cutoff)
{
  bool number = false;
  const long long k = window.toLongLong(&number);
  // The window's end in seconds; a window that is no number is never cut.
  return cutoff > 0 && number && double(k) * 60.0 / photosPerMinute > cutoff;
}

// Creates the widgets without showing any state; texts, visibility and enabling that depend on m_s
// are left to refresh().
void SplatDialog::build()
{
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(10);
  auto* title = new QLabel(l10n::tr("splat360_title"), this);
  title->setProperty("role", "title");
  column->addWidget(title);

  auto* content = new QWidget(this);
  content->setFixedWidth(560);
  auto* body = new QVBoxLayout(content);
  body->setContentsMargins(0, 0, 0, 0);
  auto* path = new QLabel(content);
  path->setObjectName(QStringLiteral("splatVideoPath"));
  QFont small = path->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  path->setFont(small);
  // Measured after the smaller font is set, against the 560 pixels of the content's fixed width.
  // The middle is cut, which keeps the file name's end readable, and the tooltip has the full
  // path.
  path->setText(path->fontMetrics().elidedText(m_videoPath, Qt::ElideMiddle, 560));
  path->setToolTip(m_videoPath);
  body->addWidget(path);
  auto* hint = new QLabel(l10n::tr("splat360_hint"), content);
  hint->setWordWrap(true);
  hint->setProperty("role", "muted");
  body->addWidget(hint);
  auto* fmt = new QLabel(l10n::tr("splat360_fmt"), content);
  QFont bold = fmt->font();
  bold.setBold(true);
  fmt->setFont(bold);
  body->addWidget(fmt);
  m_polycam = new Choice(content, m_polycamIcon, l10n::tr("splat360_fmt_polycam"), QString(), [this] {
    m_s.format = QStringLiteral("splat");
    refresh();
  });
  m_polycam->setObjectName(QStringLiteral("splatFmtSplat"));
  m_lichtfeld = new Choice(content, m_lichtfeldIcon, l10n::tr("splat360_fmt_lichtfeld"),
                           l10n::tr("splat360_fmt_lichtfeld_sfm"), [this] {
                             m_s.format = QStringLiteral("lichtfeld");
                             refresh();
                           });
  m_lichtfeld->setObjectName(QStringLiteral("splatFmtLichtfeld"));
  body->addWidget(m_polycam);
  body->addWidget(m_lichtfeld);

  auto* divider = new QFrame(content);
  divider->setFrameShape(QFrame::HLine);
  body->addWidget(divider);
  body->addLayout(buildRateRow(content, bold));

  m_log = new QPlainTextEdit(content);
  m_log->setObjectName(QStringLiteral("splatLog"));
  m_log->setReadOnly(true);
  m_log->setFixedHeight(180);
  m_log->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  body->addWidget(m_log);

  // The copy row and the run row below share this place: refresh() shows the run row only when no
  // copy is active.
  m_copyRow = new QWidget(content);
  auto* copy = new QVBoxLayout(m_copyRow);
  copy->setContentsMargins(0, 0, 0, 0);
  m_copyLabel = new QLabel(m_copyRow);
  m_copyLabel->setObjectName(QStringLiteral("splatCopyStatus"));
  m_copyBar = new QProgressBar(m_copyRow);
  m_copyBar->setTextVisible(false);
  m_copyBar->setFixedHeight(6);
  copy->addWidget(m_copyLabel);
  copy->addWidget(m_copyBar);
  body->addWidget(m_copyRow);

  m_runRow = new QWidget(content);
  auto* runLine = new QHBoxLayout(m_runRow);
  runLine->setContentsMargins(0, 0, 0, 0);
  m_spinner = new BusySpinner(m_runRow, {.size = 16, .penWidth = 2, .colour = theme().primary});
  runLine->addWidget(m_spinner);
  runLine->addWidget(new QLabel(l10n::tr("extracting"), m_runRow));
  runLine->addStretch(1);
  body->addWidget(m_runRow);
  column->addWidget(content);

  column->addLayout(buildButtons());
}

// The photo rate: a slider in steps of 6 photos a minute and its value.
QHBoxLayout* SplatDialog::buildRateRow(QWidget* content, const QFont& bold)
{
  auto* rateRow = new QHBoxLayout;
  auto* rateLabel = new QLabel(QStringLiteral("Photos/min :"), content);
  rateLabel->setFont(bold);
  rateRow->addWidget(rateLabel);
  // 1 to 30 steps of 6: the slider offers 6, 12, ..., 180 and nothing between.
  m_slider = new QSlider(Qt::Horizontal, content);
  m_slider->setObjectName(QStringLiteral("splatRate"));
  m_slider->setRange(1, 30);
  m_slider->setPageStep(1);
  m_slider->setTickPosition(QSlider::TicksBelow);
  // Connected after setRange(), which moves the slider from 0 to 1. With the slot already
  // attached, that would overwrite the rate with 6 and call refresh() before m_rate exists.
  connect(m_slider, &QSlider::valueChanged, this, [this](int v) {
    m_s.photosPerMinute = 6.0 * v;
    refresh();
  });
  rateRow->addWidget(m_slider, 1);
  m_rate = new QLabel(content);
  m_rate->setObjectName(QStringLiteral("splatRateValue"));
  QFont large = bold;
  large.setPointSizeF(large.pointSizeF() * 1.5);
  m_rate->setFont(large);
  m_rate->setMinimumWidth(48);
  m_rate->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  rateRow->addWidget(m_rate);
  return rateRow;
}

QHBoxLayout* SplatDialog::buildButtons()
{
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto button = [&](const char* name, const QString& icon, const QString& text, const char* role) {
    auto* b = icon.isEmpty() ? new QPushButton(text, this) : new QPushButton(materialIcon(icon), text, this);
    b->setObjectName(QLatin1String(name));
    b->setProperty("role", role);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
    // one of them.
    b->setAutoDefault(false);
    buttons->addWidget(b);
    return b;
  };
  m_open = button("splatOpenFolder", QStringLiteral("folder"), l10n::tr("open_folder"), "text");
  m_maskEdit = button("splatMaskEdit", QStringLiteral("brush"), l10n::tr("mask_edit"), "text");
  m_close = button("splatClose", QString(), l10n::tr("close"), "text");
  m_download = button("splatDownload", QStringLiteral("download"), l10n::tr("splat360_download"), "filled");
  m_generate = button("splatGenerate", QStringLiteral("play_arrow"), l10n::tr("splat360_run"), "filled");
  connect(m_open, &QPushButton::clicked, this, &SplatDialog::openOut);
  connect(m_maskEdit, &QPushButton::clicked, this, &SplatDialog::resetMasks);
  connect(m_close, &QPushButton::clicked, this, &SplatDialog::reject);
  connect(m_download, &QPushButton::clicked, this, &SplatDialog::download);
  connect(m_generate, &QPushButton::clicked, this, &SplatDialog::run);
  return buttons;
}

// Derives the widgets' look from m_s and changes nothing in it, so it can be called again at any
// time once build() has run.
void SplatDialog::refresh()
{
  const bool busy = m_s.running || m_s.downloading;
  const QColor onColour = theme().primary;
  m_polycamIcon->setPixmap(
      materialIcon(m_s.format == QLatin1String("splat") ? QStringLiteral("check_circle")
                                                         : QStringLiteral("radio_button_unchecked"),
                   m_s.format == QLatin1String("splat") ? onColour : QColor())
          .pixmap(20, 20));
  m_lichtfeldIcon->setPixmap(
      materialIcon(m_s.format == QLatin1String("lichtfeld") ? QStringLiteral("check_circle")
                                                             : QStringLiteral("radio_button_unchecked"),
                   m_s.format == QLatin1String("lichtfeld") ? onColour : QColor())
          .pixmap(20, 20));
  // Only a run locks the format and the rate; both can still be changed during a copy.
  m_polycam->setEnabled(!m_s.running);
  m_lichtfeld->setEnabled(!m_s.running);
  {
    // Without the blocker, setValue() would call the slot that writes the rate back and refreshes
    // again. A rate between steps would also be lost: 20 puts the slider on step 3, and the slot
    // would turn it into 18.
    const QSignalBlocker block(m_slider);
    m_slider->setValue(int(std::lround(m_s.photosPerMinute / 6.0)));
  }
  m_slider->setEnabled(!m_s.running);
  const QString rate = QString::number(std::lround(m_s.photosPerMinute));
  m_slider->setToolTip(rate);
  m_rate->setText(rate);
  const QString text = m_s.log.join('\n');
  // Setting the text resets the scroll position and selection, so an unchanged log is left alone.
  if (m_log->toPlainText() != text)
    m_log->setPlainText(text);
  m_copyRow->setVisible(m_s.downloading);
  m_copyLabel->setText(l10n::tr("splat360_download") + QStringLiteral("  ·  ") + m_s.downloadStatus);
  // Progress is shown in thousandths, 0.256 as 256. With no progress yet, the range 0 to 0 makes
  // Qt show a busy bar without a value.
  if (m_s.downloadProgress > 0) {
    m_copyBar->setRange(0, 1000);
    m_copyBar->setValue(int(std::lround(m_s.downloadProgress * 1000)));
  } else {
    m_copyBar->setRange(0, 0);
  }
  m_runRow->setVisible(!m_s.downloading && m_s.running);
  m_open->setVisible(!m_s.running && m_s.done);
  m_maskEdit->setVisible(!m_s.running && !m_s.downloading && m_s.video && hasMasks());
  m_close->setEnabled(!busy);
  // Download and Generate exclude each other through m_s.video: a finished copy sets it, which
  // swaps one button for the other.
  m_download->setVisible(!busy && !m_s.video);
  m_generate->setVisible(!m_s.running && m_s.video.has_value());
}

void SplatDialog::reject()
{
  // Neither Escape nor the window's close leaves a copy or a run behind.
  if (m_s.running || m_s.downloading)
    return;
  QDialog::reject();
}

// Puts the newest line first. A line that arrives while the dialog is hidden is dropped, not kept
// for later.
void SplatDialog::add(const QString& line)
{
  if (!isVisible())
    return;
  m_s.log.prepend(line);
  refresh();
}

void SplatDialog::download()
{
  if (m_projectDir.isEmpty()) {
    add(QStringLiteral("⚠️ Ouvrez un projet d'abord."));
    return;
  }
  QString folder;
  // Asked for before any state changes, so a failure here leaves the dialog ready for another try.
  try {
    folder = ProjectLayout::videosDir(m_projectDir);
  } catch (const std::exception& e) {
    add(l10n::trf("dido_copy_failed", QString::fromUtf8(e.what())));
    return;
  }
  m_copy = std::make_unique<Copy>();
  // Takes what follows the last slash: /media/cam/VID.dido gives VID.dido. Without a slash,
  // lastIndexOf() is -1 and the whole path is used.
  m_copy->destination = folder + '/' + m_videoPath.mid(m_videoPath.lastIndexOf('/') + 1);
  // From here reject() refuses to close, so each way out has to pass through copyEnded(), which
  // clears the flag.
  m_s.downloading = true;
  m_s.downloadProgress = 0;
  m_s.downloadStatus.clear();
  m_s.log.clear();
  add(QStringLiteral("⬇️ Copie dans le projet : ") + m_copy->destination);
  // Needed as well as add(), which does not refresh while the dialog is hidden.
  refresh();
  // The copy goes to "<destination>.part" and replaces the destination only
  // once whole: an earlier import of the same name, or the source itself,
  // stays intact when the copy fails.
  m_copy->source.setFileName(m_videoPath);
  m_copy->part.setFileName(m_copy->destination + QStringLiteral(".part"));
  if (!m_copy->source.open(QIODevice::ReadOnly))
    return copyEnded(m_copy->source.errorString());
  m_copy->size = m_copy->source.size();
  if (!m_copy->part.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return copyEnded(m_copy->part.errorString());
  // Set only after the file was opened, so an earlier failure does not delete a .part that this
  // copy did not create.
  m_copy->partMade = true;
  m_copy->clock.start();
  // Lets the window draw before the first chunk. With `this` as context, the call is dropped if
  // the dialog is destroyed first.
  QTimer::singleShot(0, this, &SplatDialog::copyChunk);
}

// Copies one chunk and schedules itself again until the source ends. A file of 10,000,000 bytes
// takes three turns: two of 4,194,304 bytes and one of 1,611,392.
void SplatDialog::copyChunk()
{
  Copy& c = *m_copy;
  const QByteArray chunk = c.source.read(kChunk);
  // An empty read means either the end or an error, and error() tells them apart. An empty source
  // carries on and ends as an empty destination.
  if (chunk.isEmpty() && c.source.error() != QFileDevice::NoError)
    return copyEnded(c.source.errorString());
  if (!chunk.isEmpty() && c.part.write(chunk) != chunk.size())
    return copyEnded(c.part.errorString());
  c.copied += chunk.size();
  const qint64 now = c.clock.elapsed();
  // Limits redrawing to one per interval, but the chunk that completes the file is shown
  // regardless, so the status ends at 100 %.
  if (now - c.lastRefresh >= kRefreshMs || c.copied == c.size) {
    c.lastRefresh = now;
    m_s.downloadProgress = c.size < 1 ? 0.0 : double(c.copied) / double(c.size);
    m_s.downloadStatus = copyStatus(c.copied, c.size, now);
    if (isVisible())
      refresh();
  }
  if (!chunk.isEmpty() && !c.source.atEnd())
    return QTimer::singleShot(0, this, &SplatDialog::copyChunk);
  // QFile buffers writes, so a full disk may show up only here; it has to be caught before the
  // rename replaces the destination.
  if (!c.part.flush())
    return copyEnded(c.part.errorString());
  c.part.close();
  // rename() replaces an existing destination in one step, whereas QFile::rename() refuses when
  // the target exists. The .part lies in the same folder, so no data is moved.
  if (::rename(QFile::encodeName(c.part.fileName()).constData(), QFile::encodeName(c.destination).constData()) != 0)
    return copyEnded(QString::fromLocal8Bit(strerror(errno)));
  copyEnded(std::nullopt);
}

// Takes the reason for a failure, or nothing for success. The files are closed and the flag is
// cleared first, so the refresh inside add() already shows the right buttons.
void SplatDialog::copyEnded(const std::optional<QString>& error)
{
  Copy& c = *m_copy;
  c.source.close();
  m_s.downloading = false;
  if (error) {
    c.part.close();
    // Also reached when the rename fails, so a fully written .part is removed too.
    if (c.partMade)
      QFile::remove(c.part.fileName());
    m_s.downloadProgress = 0;
    add(l10n::trf("dido_copy_failed", *error));
  } else {
    m_s.video = c.destination;
    m_s.downloadProgress = 1;
    // The size is given in millions of bytes, rounded: 157,286,400 is shown as 157.
    add(l10n::trf("dido_downloaded", QString::number(double(c.size) / 1e6, 'f', 0)));
  }
  refresh();
}

void SplatDialog::resetMasks()
{
  const auto paths = maskPaths();
  if (!paths)
    return;
  // With the files gone hasMasks() is false, so the refresh below hides the button that led here.
  QFile::remove(paths->first);
  QFile::remove(paths->second);
  refresh();
  add(QStringLiteral("🖌 ") + l10n::tr("mask_extracting"));
  add(l10n::tr("mask_title"));
}

void SplatDialog::openOut()
{
  // Does nothing until an output folder is set, or when the hook has been emptied.
  if (m_s.outDir && openFolder)
    openFolder(*m_s.outDir);
}

void SplatDialog::run()
{
  // The returned run is kept in m_run, replacing that of an earlier one. refresh() hides Generate
  // while m_s.running is set, so the button cannot start a second run on top of it.
  m_run = Splat360Run::start(this);
}

}  // namespace quarlis::app
