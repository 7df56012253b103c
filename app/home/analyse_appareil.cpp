/*
 * Shows a panel that inventories a folder, replays the result as a paced, animated log, then
 * offers the extraction. analyser() resets the state and starts run(), a coroutine on the panel's
 * thread that waits for inventaire() in a worker, then feeds lines through ajoute(), blips through
 * echo() and progress through progres(). refresh() alone picks the visible face, from the inputs
 * and m_etat, and fills in its texts, so a state change has to be followed by a call to it.
 * Raising m_token retires an older run at its next check, and m_runs holds the suspended
 * coroutines that the destructor must free.
 */
#include "app/home/analyse_appareil.h"

#include "app/core/loc.h"
#include "app/widgets/icons.h"
#include "app/widgets/theme.h"

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QFile>
#include <QFutureWatcher>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVariantAnimation>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <numbers>
#include <system_error>

namespace quarlis::app {
namespace fs = std::filesystem;

namespace {

constexpr double pi = std::numbers::pi;
// Fills both the radar disc and the log's background, so the two stay matched.
const QColor panelDark{0x08, 0x12, 0x11};
const QColor panelLine{0x22, 0x3F, 0x3A};
const QColor onAccent{0x04, 0x1F, 0x1C};

bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// The first run of ASCII digits: its start and length, or start -1.
std::pair<qsizetype, qsizetype> firstDigits(const QString& s)
{
  qsizetype i = 0;
  while (i < s.size() && !isDigit(s[i]))
    ++i;
  if (i == s.size())
    return {-1, 0};
  qsizetype j = i;
  while (j < s.size() && isDigit(s[j]))
    ++j;
  // For "station12b" this is {7, 2}: the digits start at index 7 and there are two of them.
  return {i, j - i};
}

// Two runs of digits as integers of any length.
int compareNumbers(QStringView a, QStringView b)
{
  // Leading zeros go, but one digit is kept, so "000" becomes "0" and not an empty view.
  while (a.size() > 1 && a.front() == QLatin1Char('0'))
    a = a.mid(1);
  while (b.size() > 1 && b.front() == QLatin1Char('0'))
    b = b.mid(1);
  // Without leading zeros the longer run is the larger number: "10" beats "9" by length alone.
  // Nothing is converted to an integer, so long runs cannot overflow.
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  // At equal length, character order is numeric order.
  return a.compare(b, Qt::CaseSensitive);
}

int sign(int v) { return (v > 0) - (v < 0); }

QFont monoFont(double pixels, QFont::Weight weight)
{
  QFont f(QStringLiteral("DejaVu Sans Mono"));
  f.setStyleHint(QFont::Monospace);
  // Converts pixels to points at 96 dpi: 12 pixels become 9 points.
  f.setPointSizeF(pixels * 72.0 / 96.0);
  f.setWeight(weight);
  return f;
}

// Decodes the path's raw bytes with Qt's file name rules, the reverse of the encodeName that
// inventaire() applies to the root.
QString ascii(const fs::path& p) { return QFile::decodeName(QByteArray::fromStdString(p.native())); }

}  // namespace

// --- inventory -------------------------------------------------------------

int ordreNaturel(const QString& a, const QString& b)
{
  const auto [ia, na] = firstDigits(a);
  const auto [ib, nb] = firstDigits(b);
  // Numbers decide only when the text before them is identical: "station2" comes before
  // "station10", while "a2" and "b1" are compared as plain text.
  if (ia >= 0 && ib >= 0 && QStringView(a).left(ia) == QStringView(b).left(ib)) {
    const int byNumber = compareNumbers(QStringView(a).mid(ia, na), QStringView(b).mid(ib, nb));
    // Equal numbers fall through to the full text comparison, so "s01" and "s1" still get a fixed
    // order instead of counting as the same name.
    if (byNumber != 0)
      return byNumber;
  }
  return sign(QString::compare(a, b, Qt::CaseSensitive));
}

// Units are powers of 1024 with one decimal from Mo upwards: 1572864 gives "1.5 Mo". Below 1024
// the byte count is exact. 1536 gives "2 Ko", and 1048575, one byte short of a Mo, gives "1024
// Ko".
QString taille(qint64 n)
{
  constexpr qint64 ko = 1024, mo = ko * 1024, go = mo * 1024;
  if (n >= go)
    return QString::number(double(n) / go, 'f', 1) + QStringLiteral(" Go");
  if (n >= mo)
    return QString::number(double(n) / mo, 'f', 1) + QStringLiteral(" Mo");
  if (n < ko)
    return QString::number(n) + QStringLiteral(" o");
  // Halves round up, as everywhere else a size is shown.
  return QString::number(std::floor(double(n) / ko + 0.5), 'f', 0) + QStringLiteral(" Ko");
}

// Walks the tree once and reports failures in erreur instead of throwing; what was counted before
// the failure stays in the result. It touches no widget, which lets ReadInventory run it in a
// worker thread.
Inventaire inventaire(const QString& chemin)
{
  static const QStringList ownFolders{QStringLiteral("visite virtuelle"), QStringLiteral("point clouds"),
                                      QStringLiteral("gaussian"), QStringLiteral("documents")};
  // Tested against the first path component below the root, so the digits must end the name:
  // "Station12" matches, "station12_old" does not.
  static const QRegularExpression stationName(QStringLiteral("^station\\d+$"),
                                              QRegularExpression::CaseInsensitiveOption);
  Inventaire inv;
  std::set<QString> stations;
  // Used by each return path, so a walk cut short by an error still has its sorted folder list and
  // its station count.
  const auto finish = [&] {
    for (const auto& entry : inv.parDossier)
      inv.dossiers << entry.first;
    std::stable_sort(inv.dossiers.begin(), inv.dossiers.end(),
                     [](const QString& a, const QString& b) { return ordreNaturel(a, b) < 0; });
    // The set holds names, so a station with a thousand files counts once.
    inv.stations = int(stations.size());
    return inv;
  };
  try {
    const fs::path root(QFile::encodeName(chemin).toStdString());
    std::error_code ec;
    // With no options set, links to directories are not followed and an unreadable directory is
    // reported as an error. If the root cannot be opened, ec is set and the loop below does not
    // run.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    const fs::recursive_directory_iterator end;
    // The increment takes ec so that a failed step ends the loop instead of throwing. The error is
    // looked at after the loop.
    for (; !ec && it != end; it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      QStringList parts;
      // Parts are relative to the root, so a dot folder above the chosen one hides nothing. For
      // root /d and file /d/a/b.jpg they are "a" and "b.jpg".
      for (const fs::path& part : entry.path().lexically_relative(root))
        parts << ascii(part);
      const bool hidden = std::any_of(parts.begin(), parts.end(), [](const QString& p) { return p.startsWith('.'); });
      // Only the first component is tested: "documents" at the top is left out, "site/documents"
      // is counted.
      const bool own = !parts.isEmpty() && ownFolders.contains(parts.first().toLower());
      std::error_code sec;
      // Reads the entry itself and not a link's target, so a link is neither a directory nor a
      // regular file here and gets skipped below.
      const fs::file_status status = entry.symlink_status(sec);
      if (sec) {
        inv.erreur = QString::fromStdString(sec.message()) + QStringLiteral(" : ") + ascii(entry.path());
        return finish();
      }
      if (fs::is_directory(status)) {
        // Nothing below is counted: not worth listing.
        if (hidden || own)
          it.disable_recursion_pending();
        continue;
      }
      if (!fs::is_regular_file(status) || hidden || own)
        continue;  // links, devices, pipes; dot files; the project's own outputs
      const std::uintmax_t size = fs::file_size(entry.path(), sec);
      if (sec) {
        inv.erreur = QString::fromStdString(sec.message()) + QStringLiteral(" : ") + ascii(entry.path());
        return finish();
      }
      inv.nb += 1;
      inv.total += qint64(size);
      const QString name = parts.last();
      // The key is the containing folder relative to the root: "a/b/c.jpg" goes under "a/b", a
      // file directly in the root under ".". run() tests for that "." to show a proper label.
      const QString key = parts.size() == 1 ? QStringLiteral(".") : parts.mid(0, parts.size() - 1).join('/');
      inv.parDossier[key].emplace_back(name, qint64(size));
      // Stations are noted from counted files, so a station folder with no countable file in it
      // adds nothing.
      if (stationName.match(parts.first()).hasMatch())
        stations.insert(parts.first());
      // The extension puts a file in at most one of bags, images and clouds.
      const QString lower = name.toLower();
      if (lower.endsWith(QLatin1String(".bag"))) {
        inv.bags += 1;
        inv.tailleBags += qint64(size);
      } else if (lower.endsWith(QLatin1String(".jpg")) || lower.endsWith(QLatin1String(".jpeg")) ||
                 lower.endsWith(QLatin1String(".png"))) {
        inv.images += 1;
      } else if (lower.endsWith(QLatin1String(".pcd")) || lower.endsWith(QLatin1String(".ply")) ||
                 lower.endsWith(QLatin1String(".las"))) {
        inv.nuages += 1;
      }
      // Separate from the chain above, so a file can count twice: "calib/left.png" is both an
      // image and a calibration file. Any component containing "calib" is enough, the file name
      // included.
      if (lower.endsWith(QLatin1String(".yaml")) || lower.endsWith(QLatin1String(".yml")) ||
          std::any_of(parts.begin(), parts.end(),
                      [](const QString& p) { return p.toLower().contains(QLatin1String("calib")); }))
        inv.calib += 1;
    }
    // Covers both a root that would not open and a step that failed midway.
    if (ec)
      inv.erreur = QString::fromStdString(ec.message()) + QStringLiteral(" : ") + chemin;
  } catch (const std::exception& e) {
    inv.erreur = QString::fromLocal8Bit(e.what());
  }
  return finish();
}

// Maps a nominal duration to the one really used, for the pauses of a run and the delayed
// automatic start. It returns a reference, so assigning another function changes later delays; the
// default leaves them as they are.
std::function<int(int)>& analysisClock()
{
  static std::function<int(int)> clock = [](int ms) { return ms; };
  return clock;
}

QString etatName(Etat e)
{
  // There is no default case, so a compiler can warn when an enumerator is added and not named
  // here. A value outside the enumeration gives a null string.
  switch (e) {
    case Etat::inconnu: return QStringLiteral("Etat.inconnu");
    case Etat::analyse: return QStringLiteral("Etat.analyse");
    case Etat::reconnu: return QStringLiteral("Etat.reconnu");
  }
  return {};
}

// --- radar -------------------------------------------------------------------

void Radar::paint(QPainter& painter, QSizeF size) const
{
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF c(size.width() / 2, size.height() / 2);
  const double R = std::min(size.width(), size.height()) / 2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(panelDark);
  painter.drawEllipse(c, R, R);
  painter.setPen(QPen(withAlpha(accentTeal, 0.25), 1));
  painter.setBrush(Qt::NoBrush);
  // Half a pixel inwards keeps the 1 px pen of the outer ring within the disc.
  for (double r : {0.33 * R - 0.5, 0.66 * R - 0.5, R - 0.5})
    painter.drawEllipse(c, r, r);
  painter.drawLine(QPointF(c.x() - R, c.y()), QPointF(c.x() + R, c.y()));
  painter.drawLine(QPointF(c.x(), c.y() - R), QPointF(c.x(), c.y() + R));
  // Screen angles grow clockwise (y down); Qt's conical gradient and pies
  // count degrees counter-clockwise.
  const double a = 2 * pi * s;
  if (actif) {
    const double deg = a * 180 / pi;
    // Starting at minus the sweep angle and running counter-clockwise, the gradient lies behind a
    // hand that turns clockwise. It is strongest at the hand and gone after 1.2 radians, about 19
    // % of a turn.
    QConicalGradient sweep(c, -deg);
    sweep.setColorAt(0, withAlpha(accentTeal, 0.55));
    sweep.setColorAt(1.2 / (2 * pi), withAlpha(accentTeal, 0));
    sweep.setColorAt(1, withAlpha(accentTeal, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(sweep);
    // drawPie counts sixteenths of a degree: 1.2 radians is 68.75 degrees, hence a span of 1100.
    // The pie covers just the visible part of the trail.
    painter.drawPie(QRectF(c.x() - R, c.y() - R, 2 * R, 2 * R), int(-deg * 16), int(1.2 * 180 / pi * 16));
    painter.setPen(QPen(accentTeal, 1.6));
    painter.drawLine(c, c + R * QPointF(std::cos(a), std::sin(a)));
  }
  painter.setPen(Qt::NoPen);
  for (const QPointF& e : *echos) {
    double e2 = 1;
    if (actif) {
      // The angle the hand has turned since it passed the blip. The difference can be as low as
      // minus pi, so 4 pi is added to keep fmod's input positive. A blip at angle 0 with the hand
      // at a quarter turn gives d = pi/2 and a brightness of 0.75.
      const double d = std::fmod(a - std::atan2(e.y(), e.x()) + 4 * pi, 2 * pi);
      // The floor of 0.35 is reached after 65 % of a turn, so a blip dims but stays visible until
      // the hand returns.
      e2 = std::clamp(1 - d / (2 * pi), 0.35, 1.0);
    }
    const QPointF at = c + R * e;
    painter.setBrush(withAlpha(foundGreen, 0.18 * e2));
    painter.drawEllipse(at, 7, 7);
    painter.setBrush(withAlpha(foundGreen, e2));
    painter.drawEllipse(at, 3.2, 3.2);
  }
  // The rim is drawn again because the trail and the blips may have covered it.
  painter.setPen(QPen(withAlpha(accentTeal, 0.6), 1.4));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(c, R - 0.5, R - 0.5);
  painter.restore();
}

// --- the log -----------------------------------------------------------------

// The analysis log as a list model: the panel's lines and when each came.
class LogModel : public QAbstractListModel {
 public:
  // Holds a reference to the caller's vector, which must outlive the model. m_born runs parallel
  // to it, so lines have to be added and removed through append() and clear(), or the indices
  // drift apart.
  LogModel(std::vector<Ligne>& lignes, QObject* parent) : QAbstractListModel(parent), m_lignes(lignes)
  {
    m_clock.start();
  }
  // A flat list: a valid parent is a line, and lines have no children.
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_lignes.size()); }
  QVariant data(const QModelIndex& index, int role) const override
  {
    if (role != Qt::DisplayRole || !index.isValid() || size_t(index.row()) >= m_lignes.size())
      return {};
    return m_lignes[size_t(index.row())].texte;
  }
  void append(Ligne ligne)
  {
    const int row = int(m_lignes.size());
    // Both vectors must grow between the begin and end calls, since views read the new row as soon
    // as the insertion is announced as done.
    beginInsertRows({}, row, row);
    m_lignes.push_back(std::move(ligne));
    m_born.push_back(m_clock.elapsed());
    endInsertRows();
    if (row > 0)  // the former last line loses its cursor
      emit dataChanged(index(row - 1), index(row - 1));
  }
  void clear()
  {
    beginResetModel();
    m_lignes.clear();
    m_born.clear();
    endResetModel();
  }
  // Does no range check; the row must be below rowCount().
  const Ligne& at(int row) const { return m_lignes[size_t(row)]; }
  // 0 when the line has just come, 1 once its entrance is over.
  double entrance(int row) const
  {
    const Ligne& l = at(row);
    // Highlighted lines take 450 ms to enter, the others 160. A "fichier" line that is 80 ms old
    // is therefore at 0.5.
    const double duration = l.genre == QLatin1String("ok") || l.genre == QLatin1String("final") ? 450 : 160;
    return std::clamp(double(m_clock.elapsed() - m_born[size_t(row)]) / duration, 0.0, 1.0);
  }
  // The last line is the youngest and 450 ms the longest entrance, so once it has passed that age
  // the lines before it are done too.
  bool entering() const { return !m_born.empty() && m_clock.elapsed() - m_born.back() < 450; }

 private:
  std::vector<Ligne>& m_lignes;
  std::vector<qint64> m_born;
  QElapsedTimer m_clock;
};

namespace {

struct LineStyle {
  QFont font;
  QColor colour;
  bool glow = false;
};

// Kinds not named here, such as the "etape" lines of run(), get the plain style at the end.
// sizeHint() and paint() both go through this function, so row height and drawn font agree.
LineStyle lineStyle(const QString& genre)
{
  if (genre == QLatin1String("dossier"))
    return {monoFont(12, QFont::Bold), accentTeal};
  if (genre == QLatin1String("fichier"))
    return {monoFont(11.5, QFont::Normal), mutedText};
  if (genre == QLatin1String("ok"))
    return {monoFont(12.5, QFont::Bold), foundGreen, true};
  if (genre == QLatin1String("final")) {
    QFont f = monoFont(14, QFont::ExtraBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    return {f, foundGreen, true};
  }
  return {monoFont(12, QFont::Normal), theme().onSurface};
}

// One log line: its style by kind, the block cursor on the last line, and
// an entrance sliding in from the right while it fades in.
class LogDelegate : public QStyledItemDelegate {
 public:
  LogDelegate(LogModel* model, QObject* parent) : QStyledItemDelegate(parent), m_model(model) {}
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
  {
    const LineStyle style = lineStyle(m_model->at(index.row()).genre);
    // The height follows the font of the line's kind, plus 4 px of air. The width is nominal, as
    // paint() draws into the row's own rectangle.
    return {100, QFontMetrics(style.font).height() + 4};
  }
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
  {
    const int row = index.row();
    const Ligne& l = m_model->at(row);
    const LineStyle style = lineStyle(l.genre);
    QString text = l.texte;
    // The cursor belongs to the last row, so append() has to announce a change of the row before
    // it for the old cursor to vanish. A "final" line gets none, since nothing follows it.
    if (row == m_model->rowCount() - 1 && l.genre != QLatin1String("final"))
      text += QStringLiteral(" ▌");
    const bool big = l.genre == QLatin1String("ok") || l.genre == QLatin1String("final");
    const double t = m_model->entrance(row);
    // Cubic ease-out: at t = 0.5 it is already 0.875, leaving 2.25 px of the 18 px slide of a
    // highlighted line.
    const double eased = 1 - (1 - t) * (1 - t) * (1 - t);
    painter->save();
    painter->setOpacity(t);
    painter->setFont(style.font);
    painter->setRenderHint(QPainter::TextAntialiasing);
    const QRectF box = QRectF(option.rect).adjusted(10 + (1 - eased) * (big ? 18 : 6), 0, -10, 0);
    // Cut to the width before drawing, so the glow copies and the text on top show the same
    // characters.
    const QString shown = QFontMetrics(style.font).elidedText(text, Qt::ElideRight, int(box.width()));
    if (style.glow) {
      painter->setPen(withAlpha(style.colour, 0.22));
      // Four faint copies, each one pixel off, make the halo; the full-strength text then goes
      // over them.
      for (const QPointF d : {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1)})
        painter->drawText(box.translated(d), Qt::AlignVCenter | Qt::AlignLeft, shown);
    }
    painter->setPen(style.colour);
    painter->drawText(box, Qt::AlignVCenter | Qt::AlignLeft, shown);
    painter->restore();
  }

 private:
  LogModel* m_model;
};

}  // namespace

// --- small views -------------------------------------------------------------

// The analysis progress: 5 px, moving to each new value over 300 ms.
class SlimBar : public QWidget {
 public:
  explicit SlimBar(QWidget* parent) : QWidget(parent)
  {
    setFixedHeight(5);
    m_anim = new QVariantAnimation(this);
    m_anim->setDuration(300);
    connect(m_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      m_value = v.toDouble();
      update();
    });
  }
  void setTarget(double target)
  {
    // refresh() passes the target on each call, often unchanged. Restarting then would begin the
    // 300 ms again each time and hold the bar back.
    if (target == m_target)
      return;
    m_target = target;
    m_anim->stop();
    // Starts from the value on screen and not the former target, so a change in mid-move causes no
    // jump.
    m_anim->setStartValue(m_value);
    m_anim->setEndValue(target);
    m_anim->start();
  }
  double value() const { return m_value; }

 protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(accentTeal, 0.15));
    painter.drawRoundedRect(rect(), 2.5, 2.5);
    painter.setBrush(accentTeal);
    painter.drawRoundedRect(QRectF(0, 0, width() * std::clamp(m_value, 0.0, 1.0), height()), 2.5, 2.5);
  }

 private:
  QVariantAnimation* m_anim;
  double m_value = 0;
  double m_target = 0;
};

// The glowing button: a filled accent button whose frame glows with the
// pulse while it has an action.
class GlowButton : public QWidget {
 public:
  GlowButton(const QString& objectName, QWidget* parent) : QWidget(parent)
  {
    auto* box = new QHBoxLayout(this);
    box->setContentsMargins(0, 10, 16, 10);  // room for the glow
    m_button = new QPushButton(this);
    m_button->setObjectName(objectName);
    m_button->setIconSize(QSize(20, 20));
    m_button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 22px;"
                                           " min-height: 22px; padding: 11px 24px; font-size: 15px; font-weight: bold; }"
                                           "QPushButton:disabled { background: %3; color: %4; }")
                                .arg(accentTeal.name(), onAccent.name(), withAlpha(accentTeal, 0.25).name(QColor::HexArgb),
                                     withAlpha(theme().onSurface, 0.5).name(QColor::HexArgb)));
    // The button takes ownership of the effect in setGraphicsEffect, so it goes when the button
    // does.
    m_glow = new QGraphicsDropShadowEffect(this);
    m_glow->setOffset(0, 0);
    m_button->setGraphicsEffect(m_glow);
    box->addWidget(m_button);
    box->addStretch(1);
    setPulse(0);
  }
  QPushButton* button() const { return m_button; }
  // pulse runs from 0 to 1, taking the glow's opacity from 0.25 to 0.60 and its blur from 10 to 24
  // px. A disabled button has its effect switched off, so call this after changing the enabled
  // state, as refresh() does.
  void setPulse(double pulse)
  {
    const bool glowing = m_button->isEnabled();
    m_glow->setEnabled(glowing);
    if (!glowing)
      return;
    m_glow->setColor(withAlpha(accentTeal, 0.25 + 0.35 * pulse));
    m_glow->setBlurRadius(10 + 14 * pulse);
  }

 private:
  QPushButton* m_button;
  QGraphicsDropShadowEffect* m_glow;
};

namespace {

// A square radar of the panel, repainted on the sweep's ticks.
class RadarView : public QWidget {
 public:
  // The radar's state is fetched through the callback at each paint. The view stores none of it,
  // so an update() is enough to show the current sweep and blips.
  RadarView(int side, std::function<Radar()> radar, QWidget* parent) : QWidget(parent), m_radar(std::move(radar))
  {
    setFixedSize(side, side);
  }

 protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter painter(this);
    m_radar().paint(painter, QSizeF(size()));
  }

 private:
  std::function<Radar()> m_radar;
};

// The radar icon of the analyse button: rings and a sweep line.
QIcon radarIcon(QColor colour)
{
  QPixmap pm(40, 40);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colour, 3));
  p.drawEllipse(QPointF(20, 20), 16, 16);
  p.drawEllipse(QPointF(20, 20), 8, 8);
  p.drawLine(QPointF(20, 20), QPointF(31, 9));
  p.setBrush(colour);
  p.drawEllipse(QPointF(26, 26), 2.5, 2.5);
  // The painter has to let go of the pixmap before the pixmap is handed to the icon.
  p.end();
  return QIcon(pm);
}

// The "verified" badge: a scalloped seal with a check.
QPixmap verifiedBadge(int side)
{
  QPixmap pm(side, side);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c(side / 2.0, side / 2.0);
  p.setPen(Qt::NoPen);
  p.setBrush(withAlpha(foundGreen, 0.14));
  p.drawEllipse(c, side / 2.0, side / 2.0);
  QPainterPath seal;
  const double r = side * 0.3;
  // 48 steps, six for each of the eight scallops. The last step comes back to the first point and
  // closes the outline.
  for (int i = 0; i <= 48; ++i) {
    const double a = 2 * pi * i / 48;
    // The radius swings 10 % either way: for a 64 px badge r is 19.2, so the edge lies between
    // 17.3 and 21.1 px.
    const double rr = r * (1 + 0.1 * std::cos(8 * a));
    const QPointF at = c + rr * QPointF(std::cos(a), std::sin(a));
    i == 0 ? seal.moveTo(at) : seal.lineTo(at);
  }
  p.setBrush(foundGreen);
  p.drawPath(seal);
  QPainterPath tick;
  // The check is given in fractions of the side from the centre, so it scales with the badge.
  tick.moveTo(c + QPointF(-0.13, 0.0) * side);
  tick.lineTo(c + QPointF(-0.035, 0.095) * side);
  tick.lineTo(c + QPointF(0.14, -0.08) * side);
  p.setPen(QPen(onAccent, side * 0.055, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(tick);
  return pm;
}

QLabel* label(QWidget* parent, const char* name, const QString& style, bool wrap = false)
{
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(name));
  l->setStyleSheet(style);
  l->setWordWrap(wrap);
  return l;
}

}  // namespace

// --- the analysis run ----------------------------------------------------------

// A folder's lines in the log: its first three files by natural order, with
// their sizes, then how many others it holds. Not file-local: the run's
// coroutine frame holds one.
struct FolderLines {
  QStringList files;
  QString others;
};

// Takes the list by value because it sorts it; the inventory keeps its own order. With 7 files it
// gives three lines and a remainder of 4, with three or fewer others stays empty.
static FolderLines folderLines(std::vector<std::pair<QString, qint64>> files)
{
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return ordreNaturel(a.first, b.first) < 0; });
  FolderLines lines;
  for (size_t i = 0; i < files.size() && i < 3; ++i)
    lines.files << QStringLiteral("    ") + files[i].first.leftJustified(34) + QLatin1Char(' ') +
                       taille(files[i].second).rightJustified(9);
  if (files.size() > 3)
    lines.others = QStringLiteral("    ") + l10n::trf("aa_autres", int(files.size()) - 3);
  return lines;
}

// A run of the analysis: a coroutine that starts at once, suspends at each
// pause and while the inventory is read, and frees itself when it returns.
// The panel destroys the runs still suspended when it goes, so a resumed
// run always has its panel.
struct AnalysisRun {
  struct promise_type {
    // The return object carries no handle, so a suspended run can be reached only through m_runs
    // and the callback that will resume it.
    AnalysisRun get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    // The frame frees itself at the end. Its handle must therefore be out of m_runs before it is
    // resumed, or the destructor of the panel would destroy it a second time.
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

// One pause of a run; answers whether the run is still the current one.
struct RunStep {
  AnalyseAppareil* self;
  int token;
  int ms;
  // Suspends even for a pause of 0 ms, so each step goes back through the event loop and the panel
  // can repaint.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const
  {
    auto runs = self->m_runs;
    runs->insert(h.address());
    // The panel is the timer's context, so the callback is dropped if the panel goes first; the
    // frame is then freed by the panel's destructor.
    QTimer::singleShot(self->pauseFor(ms), self, [h, runs] {
      // Erase first, then resume: the run may end and free its frame, or pause again and insert
      // the same address. Erasing afterwards would remove that new entry.
      runs->erase(h.address());
      h.resume();
    });
  }
  // False once analyser() or setInputs() has raised m_token during the pause. The run must then
  // return without touching the panel, which belongs to a newer state.
  bool await_resume() const noexcept { return token == self->m_token; }
};

// The inventory, read in a worker while the run waits.
struct ReadInventory {
  AnalyseAppareil* self;
  QString chemin;
  Inventaire result;
  bool await_ready() const noexcept { return false; }
  // The callback writes into this awaiter, so it has to live in the coroutine's frame until the
  // resume. run() ensures that by naming it.
  void await_suspend(std::coroutine_handle<> h)
  {
    auto runs = self->m_runs;
    runs->insert(h.address());
    auto* watcher = new QFutureWatcher<Inventaire>(self);
    // Connected before setFuture, so a worker that finishes at once cannot be missed. With the
    // panel as context, the callback runs in the panel's thread.
    QObject::connect(watcher, &QFutureWatcherBase::finished, self, [this, h, runs, watcher] {
      result = watcher->result();
      // Deleted later, because the watcher is still emitting the signal that brought us here.
      watcher->deleteLater();
      runs->erase(h.address());
      h.resume();
    });
    // The worker gets its own copy of the path and no pointer to the panel, so it may go on after
    // the panel is destroyed.
    watcher->setFuture(QtConcurrent::run([c = chemin] {
      try {
        return inventaire(c);
      } catch (...) {
        // Turns an exception into an inventory with a non-empty erreur. result() would otherwise
        // throw it again in the panel's thread; this way the run takes its ordinary error branch.
        Inventaire failed;
        failed.erreur = QStringLiteral("?");
        return failed;
      }
    }));
  }
  // Says nothing about the token, unlike a pause, so the run has to check it by itself after this
  // wait.
  void await_resume() const noexcept {}
};

// Builds the awaiter and no more; the timer starts when the result is awaited.
RunStep AnalyseAppareil::pause(int token, int ms) { return {this, token, ms}; }

void AnalyseAppareil::detected(const QString& texte)
{
  echo();
  ajoute(QStringLiteral("✓ ") + texte, QStringLiteral("ok"));
}

// An interrupted run gets pauses of 0 ms, so it reaches its next token check without delay. The
// clamp is there because a replaced clock could return a negative value.
int AnalyseAppareil::pauseFor(int ms) const { return std::max(0, analysisClock()(m_interrompu ? 0 : ms)); }

void AnalyseAppareil::analyser()
{
  m_interrompu = false;
  m_etat = Etat::analyse;
  m_logModel->clear();
  m_echos.clear();
  m_avancement = 0;
  refresh();
  m_radar->start();
  // run() executes up to its first pause within this call and already adds a line, so the log,
  // blips and progress have to be reset before it. The raised token retires a run still under way.
  run(++m_token);
}

AnalysisRun AnalyseAppareil::run(int token)
{
  // A copy, since setInputs() may replace m_inputs during any of the pauses.
  const QString chemin = m_inputs.chemin;
  const QString etape = QStringLiteral("etape");
  const QString fichier = QStringLiteral("fichier");
  ajoute(l10n::tr("aa_init"), etape);
  if (!co_await pause(token, 700))
    co_return;
  // No temporary with a destructor in a co_await expression: GCC 12 may
  // destroy those twice. Hence the named awaiter and the texts made first.
  ReadInventory reading{this, chemin, {}};
  co_await reading;
  const Inventaire& inv = reading.result;
  // Reading can take any length of time, so both the run and the folder are checked again before
  // the result is used.
  if (token != m_token || m_inputs.chemin != chemin)
    co_return;
  if (!inv.erreur.isEmpty()) {
    // The folder could not be read through: the engine recognised it all
    // the same, so the import stays offered and the log shows how far it got.
    std::fprintf(stderr, "analyse : %s\n", qPrintable(inv.erreur));
    m_radar->stop();
    m_etat = Etat::reconnu;
    refresh();
    co_return;
  }
  ajoute(l10n::trf("aa_arbo", int(inv.dossiers.size()), inv.nb, taille(inv.total)), etape);
  // Progress follows a fixed plan: 0.08 once the tree is read, up to 0.60 over the folders, then
  // 0.72, 0.86 and 1. None of it measures time left.
  progres(0.08);
  if (!co_await pause(token, 600))
    co_return;
  const int n = int(inv.dossiers.size());
  // With no folders the loop is skipped, so the division by n below is not reached with zero.
  for (int k = 1; k <= n; ++k) {
    const QString& key = inv.dossiers[k - 1];
    ajoute(QStringLiteral("▸ ") + (key == QLatin1String(".") ? l10n::tr("aa_racine") : key + QLatin1Char('/')),
           QStringLiteral("dossier"));
    if (!co_await pause(token, 160))
      co_return;
    const FolderLines lines = folderLines(inv.parDossier.at(key));
    for (const QString& line : lines.files) {
      ajoute(line, fichier);
      // Adds 0 to 44 ms, so file lines come 45 to 89 ms apart and the rhythm looks less
      // mechanical.
      const int r = int(m_hasard.bounded(45));
      if (!co_await pause(token, 45 + r))
        co_return;
    }
    if (!lines.others.isEmpty()) {
      ajoute(lines.others, fichier);
      if (!co_await pause(token, 60))
        co_return;
    }
    // With four folders the steps are 0.21, 0.34, 0.47 and 0.60.
    progres(0.08 + k * 0.52 / n);
  }
  if (!co_await pause(token, 400))
    co_return;
  ajoute(l10n::tr("aa_signatures"), etape);
  if (!co_await pause(token, 900))
    co_return;
  // Each detected item: a blip, its line, 750 ms.
  if (inv.bags > 0) {
    detected(l10n::trf("aa_bag", inv.bags, taille(inv.tailleBags)));
    if (!co_await pause(token, 750))
      co_return;
    ajoute(l10n::tr("aa_entetes"), etape);
    if (!co_await pause(token, 1000))
      co_return;
    detected(l10n::tr("aa_lidar_imu"));
    if (!co_await pause(token, 750))
      co_return;
  }
  progres(0.72);
  const std::pair<int, QString> items[] = {{inv.images, l10n::trf("aa_images", inv.images)},
                                           {inv.nuages, l10n::trf("aa_nuages", inv.nuages)},
                                           {inv.calib, l10n::tr("aa_calib")}};
  for (const auto& [count, texte] : items) {
    // The texts were made for all three kinds, but a kind with no files gets neither a blip nor a
    // line.
    if (count <= 0)
      continue;
    detected(texte);
    if (!co_await pause(token, 750))
      co_return;
  }
  progres(0.86);
  if (inv.stations > 0) {
    detected(l10n::trf("aa_stations", inv.stations));
    if (!co_await pause(token, 750))
      co_return;
  }
  ajoute(l10n::tr("aa_compat"), etape);
  for (int j = 1; j <= 7; ++j) {
    if (!co_await pause(token, 220))
      co_return;
    // The last step is written as 1.0 so that the bar ends exactly full and not on a rounded sum.
    // The first step gives 0.88.
    progres(j == 7 ? 1.0 : 0.86 + j * 0.14 / 7);
  }
  if (!co_await pause(token, 300))
    co_return;
  ajoute(l10n::tr("aa_final"), QStringLiteral("final"));
  m_radar->stop();  // where it stands
  if (!co_await pause(token, 1200))
    co_return;
  // Nothing follows this call, because it may start the extraction and with it the destruction of
  // the panel. The run is not in m_runs while it executes, so its frame is not freed twice.
  if (m_inputs.chemin == chemin)
    recognised();
}

// The analysis done: the folder recognised, and extracted at once when the
// start-up switch asks for it.
void AnalyseAppareil::recognised()
{
  m_etat = Etat::reconnu;
  refresh();
  if (qgetenv("QUARLIS_AUTOANALYSE") == "2" && !m_inputs.desactive && m_inputs.onExtraire) {
    // A copy: the call may replace the inputs, or the panel itself.
    const auto extraire = m_inputs.onExtraire;
    // Must stay the last statement: after it the members may no longer exist.
    extraire();
  }
}

void AnalyseAppareil::ajoute(const QString& texte, const QString& genre)
{
  m_logModel->append({texte, genre});
  refresh();
  // After the next frame, once the list knows its new length.
  QTimer::singleShot(0, this, [this] {
    // The view lays out in batches, so the layout is forced here to give the scroll bar its new
    // maximum before it is read.
    m_log->doItemsLayout();
    QScrollBar* bar = m_log->verticalScrollBar();
    // All lines fit, so there is nowhere to scroll.
    if (bar->maximum() <= 0)
      return;
    m_scroll->stop();
    // Starts from the current position, so lines arriving faster than 180 ms apart extend one
    // smooth movement.
    m_scroll->setStartValue(bar->value());
    m_scroll->setEndValue(bar->maximum());
    m_scroll->start();
  });
}

void AnalyseAppareil::progres(double value)
{
  m_avancement = value;
  refresh();
}

void AnalyseAppareil::echo()
{
  const double angle = m_hasard.generateDouble() * 2 * pi;
  // Between 0.25 and 0.90 of the radius, which keeps blips off the centre and the rim. Positions
  // are fractions, so one list serves radars of different sizes.
  const double distance = 0.25 + 0.65 * m_hasard.generateDouble();
  m_echos.emplace_back(std::cos(angle) * distance, std::sin(angle) * distance);
}

// --- the panel -----------------------------------------------------------------

AnalyseAppareil::AnalyseAppareil(Inputs inputs, QWidget* parent) : QFrame(parent), m_inputs(std::move(inputs))
{
  setObjectName(QStringLiteral("analysis"));
  setFrameShape(QFrame::StyledPanel);
  // A folder extracted earlier starts as recognised, with no analysis needed.
  m_etat = m_inputs.dejaExtrait ? Etat::reconnu : Etat::inconnu;

  m_radar = new QVariantAnimation(this);
  m_radar->setDuration(2400);
  m_radar->setStartValue(0.0);
  m_radar->setEndValue(1.0);
  m_radar->setLoopCount(-1);
  m_pouls = new QVariantAnimation(this);  // 1100 ms up, 1100 ms down
  m_pouls->setDuration(2200);
  m_pouls->setStartValue(0.0);
  m_pouls->setKeyValueAt(0.5, 1.0);
  m_pouls->setEndValue(0.0);
  m_pouls->setLoopCount(-1);
  m_tourne = new QVariantAnimation(this);
  m_tourne->setDuration(14000);
  m_tourne->setStartValue(0.0);
  m_tourne->setEndValue(1.0);
  m_tourne->setLoopCount(-1);
  m_scroll = new QVariantAnimation(this);
  m_scroll->setDuration(180);
  m_scroll->setEasingCurve(QEasingCurve::OutQuad);
  m_resize = new QVariantAnimation(this);
  m_resize->setDuration(350);
  m_resize->setEasingCurve(QEasingCurve::OutCubic);

  // Comes after the animations are made, since the radar views read m_radar when they paint, and
  // before m_pouls starts, whose ticks reach the dot, the buttons and the extraction view.
  buildFaces();

  connect(m_radar, &QVariantAnimation::valueChanged, this, [this] {
    for (QWidget* r : m_radars)
      if (r->isVisible())
        r->update();
  });
  connect(m_pouls, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    const double pulse = v.toDouble();
    m_dot->setPulse(pulse);
    m_analyseButton->setPulse(pulse);
    m_extractButton->setPulse(pulse);
    m_extraction->setPulse(pulse);
  });
  connect(m_tourne, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { m_extraction->setTour(v.toDouble()); });
  connect(m_scroll, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { m_log->verticalScrollBar()->setValue(v.toInt()); });
  connect(m_resize, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setFixedHeight(v.toInt()); });
  // setFixedHeight pinned both limits during the animation. Lifting them lets the layout size the
  // panel again, for instance when a text wraps differently.
  connect(m_resize, &QVariantAnimation::finished, this, [this] {
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
  });

  m_pouls->start();
  // Before refresh(), which computes the elapsed seconds from the start time set here.
  suivreExtraction();
  refresh();
  // Any non-empty value starts the analysis after a nominal 2 seconds; the value "2" also makes
  // recognised() launch the extraction.
  if (*m_etat == Etat::inconnu && !qEnvironmentVariable("QUARLIS_AUTOANALYSE").isEmpty())
    QTimer::singleShot(std::max(0, analysisClock()(2000)), this, [this] {
      if (*m_etat == Etat::inconnu)  // not started by hand meanwhile
        analyser();
    });
}

AnalyseAppareil::~AnalyseAppareil()
{
  m_interrompu = true;
  m_radar->stop();
  m_pouls->stop();
  m_tourne->stop();
  m_resize->stop();
  if (m_minuteur)
    m_minuteur->stop();
  // The set is emptied before the frames are destroyed. This happens in the destructor's body,
  // while the members that the frames may refer to still exist.
  const std::set<void*> suspended = std::exchange(*m_runs, {});
  for (void* run : suspended)
    std::coroutine_handle<>::from_address(run).destroy();
}

void AnalyseAppareil::setInputs(Inputs inputs)
{
  // Compared before the move below overwrites the old path.
  const bool otherFolder = inputs.chemin != m_inputs.chemin;
  m_inputs = std::move(inputs);
  suivreExtraction();
  // New inputs for the same folder leave the log, the state and a running analysis alone; only the
  // texts and the extraction are brought up to date.
  if (otherFolder) {
    m_nbStations = compteStations(m_inputs.chemin);
    // Shortens the pauses the old run may still ask for; the raised token then makes it return.
    m_interrompu = true;
    ++m_token;  // the running analysis, if any, changes nothing more
    m_radar->stop();
    m_etat = m_inputs.dejaExtrait ? Etat::reconnu : Etat::inconnu;
    m_logModel->clear();
    m_echos.clear();
    m_avancement = 0;
  }
  refresh();
}

// A running extraction outranks the analysis state. "fait" and "reconnu" share one state and
// differ by dejaExtrait, so new inputs can switch between them without m_etat changing.
QString AnalyseAppareil::face() const
{
  if (m_inputs.progression)
    return QStringLiteral("extraction");
  switch (*m_etat) {
    case Etat::inconnu: return QStringLiteral("inconnu");
    case Etat::analyse: return QStringLiteral("analyse");
    case Etat::reconnu: break;
  }
  return m_inputs.dejaExtrait ? QStringLiteral("fait") : QStringLiteral("reconnu");
}

bool AnalyseAppareil::radarRunning() const { return m_radar->state() == QAbstractAnimation::Running; }

// Counted at the first request and kept. setInputs() counts again when the folder changes.
int AnalyseAppareil::nbStations()
{
  if (!m_nbStations)
    m_nbStations = compteStations(m_inputs.chemin);
  return *m_nbStations;
}

// Generated once and kept; callers get a reference to the panel's own copy.
const std::vector<Pt>& AnalyseAppareil::nuage()
{
  if (!m_nuage)
    m_nuage = Pt::genere();
  return *m_nuage;
}

// Reacts to the start and the end of an extraction, with m_debut as the memory of which side we
// are on. Repeated calls during one extraction change nothing, so the elapsed time is not reset by
// each progress report.
void AnalyseAppareil::suivreExtraction()
{
  if (m_inputs.progression && !m_debut) {
    m_debut = QDateTime::currentDateTimeUtc();
    m_tourne->start();
    if (!m_minuteur) {
      m_minuteur = new QTimer(this);
      m_minuteur->setInterval(1000);
      // A coarse timer may fire a little early, showing the same second twice and then skipping one.
      m_minuteur->setTimerType(Qt::PreciseTimer);
      // Refreshes each second so that the elapsed time moves on even when no new progress comes
      // in.
      connect(m_minuteur, &QTimer::timeout, this, [this] { refresh(); });
    }
    m_minuteur->start();
  } else if (!m_inputs.progression && m_debut) {
    m_debut.reset();
    m_tourne->stop();
    if (m_minuteur)
      m_minuteur->stop();
  }
}

void AnalyseAppareil::buildFaces()
{
  const ColourScheme& s = theme();
  const QString titleStyle = QStringLiteral("font-size: 17px; font-weight: bold; color: %1;").arg(s.onSurface.name());
  const QString textStyle = QStringLiteral("color: %1;").arg(mutedText.name());
  // All four faces sit in this column from the start, and refresh() shows one of them at a time.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 16, 18, 16);
  column->addWidget(buildUnknownFace(titleStyle, textStyle));
  column->addWidget(buildAnalysisFace());
  column->addWidget(buildRecognisedFace(titleStyle, textStyle));
  m_extraction = new ExtractionView(nuage(), this);
  column->addWidget(m_extraction);
}

QWidget* AnalyseAppareil::addRadar(int side, bool canBeActive)
{
  auto* view = new RadarView(
      side,
      [this, canBeActive] {
        // Evaluated at each paint. A radar made with canBeActive false shows no trail or hand,
        // even during an analysis.
        return Radar{m_radar->currentValue().toDouble(), &m_echos, canBeActive && *m_etat == Etat::analyse};
      },
      this);
  m_radars.push_back(view);
  return view;
}

QWidget* AnalyseAppareil::buildUnknownFace(const QString& titleStyle, const QString& textStyle)
{
  m_inconnu = new QWidget(this);
  m_inconnu->setObjectName(QStringLiteral("faceInconnu"));
  auto* row = new QHBoxLayout(m_inconnu);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(18);
  auto* r = addRadar(92, false);
  // addRadar() makes the view a child of the panel; moving it into the face makes it show and hide
  // with that face.
  r->setParent(m_inconnu);
  row->addWidget(r, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  m_inconnuTitle = label(m_inconnu, "inconnuTitle", titleStyle);
  m_inconnuText = label(m_inconnu, "inconnuText", textStyle, true);
  m_analyseButton = new GlowButton(QStringLiteral("analyseButton"), m_inconnu);
  m_analyseButton->button()->setIcon(radarIcon(onAccent));
  connect(m_analyseButton->button(), &QPushButton::clicked, this, [this] { analyser(); });
  texts->setSpacing(6);
  texts->addWidget(m_inconnuTitle);
  texts->addWidget(m_inconnuText);
  texts->addWidget(m_analyseButton);
  texts->addStretch(1);
  row->addLayout(texts, 1);
  return m_inconnu;
}

QWidget* AnalyseAppareil::buildAnalysisFace()
{
  const ColourScheme& s = theme();
  m_analyse = new QWidget(this);
  m_analyse->setObjectName(QStringLiteral("faceAnalyse"));
  auto* col = new QVBoxLayout(m_analyse);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  auto* header = new QHBoxLayout;
  m_dot = new PulseDot(accentTeal, m_analyse);
  m_analyseTitle = label(m_analyse, "analyseTitle",
                         QStringLiteral("font-weight: bold; letter-spacing: 1.2px; color: %1;").arg(s.onSurface.name()));
  m_percent = label(m_analyse, "analysePercent", QStringLiteral("font-weight: bold; color: %1;").arg(accentTeal.name()));
  header->addWidget(m_dot);
  header->addWidget(m_analyseTitle);
  header->addStretch(1);
  header->addWidget(m_percent);
  col->addLayout(header);
  m_bar = new SlimBar(m_analyse);
  m_bar->setObjectName(QStringLiteral("analyseBar"));
  col->addWidget(m_bar);
  auto* rowBox = new QWidget(m_analyse);
  // A fixed height makes the log scroll inside its box instead of stretching the panel with each
  // line.
  rowBox->setFixedHeight(260);
  auto* row = new QHBoxLayout(rowBox);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(16);
  auto* r = addRadar(150, true);
  r->setParent(rowBox);
  row->addWidget(r, 0, Qt::AlignVCenter);
  m_log = new QListView(rowBox);
  m_log->setObjectName(QStringLiteral("analyseLog"));
  m_logModel = new LogModel(m_lignes, m_log);
  m_log->setModel(m_logModel);
  m_log->setItemDelegate(new LogDelegate(m_logModel, m_log));
  // Scroll bar values are then pixels, which the animation in ajoute() needs to glide instead of
  // jumping from row to row.
  m_log->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  m_log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_log->setSelectionMode(QAbstractItemView::NoSelection);
  m_log->setFocusPolicy(Qt::NoFocus);
  m_log->setLayoutMode(QListView::Batched);
  m_log->setStyleSheet(QStringLiteral("QListView { background: %1; border: 1px solid %2; border-radius: 10px;"
                                      " padding: 6px 0; }")
                           .arg(panelDark.name(), panelLine.name()));
  row->addWidget(m_log, 1);
  col->addWidget(rowBox);
  // Lines come in with a short entrance: repaint while one is entering.
  auto* entrance = new QTimer(m_log);
  entrance->setInterval(16);
  connect(entrance, &QTimer::timeout, this, [this, entrance] {
    // Repaints before testing for the end, so the last tick draws the line at full opacity and in
    // its final place.
    m_log->viewport()->update();
    if (!m_logModel->entering())
      entrance->stop();
  });
  // Each new line restarts the timer. The overload without arguments is chosen explicitly, as
  // QTimer::start also exists with an interval.
  connect(m_logModel, &QAbstractItemModel::rowsInserted, entrance, qOverload<>(&QTimer::start));
  return m_analyse;
}

QWidget* AnalyseAppareil::buildRecognisedFace(const QString& titleStyle, const QString& textStyle)
{
  const ColourScheme& s = theme();
  m_reconnu = new QWidget(this);
  m_reconnu->setObjectName(QStringLiteral("faceReconnu"));
  auto* row = new QHBoxLayout(m_reconnu);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(18);
  auto* badge = new QLabel(m_reconnu);
  badge->setObjectName(QStringLiteral("verifiedBadge"));
  badge->setPixmap(verifiedBadge(64));
  badge->setFixedSize(64, 64);
  row->addWidget(badge, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  m_reconnuTitle = label(m_reconnu, "reconnuTitle", titleStyle);
  m_reconnuText = label(m_reconnu, "reconnuText", textStyle, true);
  m_extractButton = new GlowButton(QStringLiteral("extractButton"), m_reconnu);
  m_extractButton->button()->setIcon(materialIcon(QStringLiteral("flash_on"), onAccent));
  m_againButton = new QPushButton(materialIcon(QStringLiteral("refresh"), s.primary), QString(), m_reconnu);
  m_againButton->setObjectName(QStringLiteral("extractAgainButton"));
  // Shared by both buttons. The conditions are read at the click and not when the face is built,
  // because the inputs can change in between.
  const auto extraire = [this] {
    if (m_inputs.desactive || !m_inputs.onExtraire)
      return;
    const auto call = m_inputs.onExtraire;  // the call may replace the inputs
    call();
  };
  connect(m_extractButton->button(), &QPushButton::clicked, this, extraire);
  connect(m_againButton, &QPushButton::clicked, this, extraire);
  texts->addWidget(m_reconnuTitle);
  texts->addWidget(m_reconnuText);
  texts->addWidget(m_extractButton);
  auto* againRow = new QHBoxLayout;
  againRow->addWidget(m_againButton);
  againRow->addStretch(1);
  texts->addLayout(againRow);
  texts->setSpacing(6);
  texts->addStretch(1);
  row->addLayout(texts, 1);
  return m_reconnu;
}

void AnalyseAppareil::animateHeight(int from)
{
  // Nothing to animate while the panel is hidden or has had no height yet.
  if (!isVisible() || from <= 0 || !layout())
    return;
  layout()->activate();
  // The wrapped texts make the height depend on the width, so the plain size hint serves just as a
  // fallback.
  const int to = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width()) : sizeHint().height();
  if (to == from)
    return;
  m_resize->stop();
  m_resize->setStartValue(from);
  m_resize->setEndValue(to);
  // Held at the old height before the animation starts, so the new face does not flash at its full
  // height for a frame.
  setFixedHeight(from);
  m_resize->start();
}

// Can be called at any time and as often as needed: it derives everything from the current state,
// and animates the height only when the face has changed.
void AnalyseAppareil::refresh()
{
  const QString faceNow = face();
  // Read before the faces are switched, as this is the height the animation starts from.
  const int heightBefore = height();
  const bool extraction = faceNow == QLatin1String("extraction");
  m_inconnu->setVisible(faceNow == QLatin1String("inconnu"));
  m_analyse->setVisible(faceNow == QLatin1String("analyse"));
  m_reconnu->setVisible(faceNow == QLatin1String("reconnu") || faceNow == QLatin1String("fait"));
  m_extraction->setVisible(extraction);

  if (extraction) {
    const qint64 seconds = m_debut ? m_debut->secsTo(QDateTime::currentDateTimeUtc()) : 0;
    m_extraction->setValues(extractionValues(m_inputs.progression, m_inputs.etapeMoteur, nbStations(), seconds));
  } else if (faceNow == QLatin1String("inconnu")) {
    m_inconnuTitle->setText(l10n::tr("aa_titre_inconnu"));
    m_inconnuText->setText(l10n::tr("aa_texte_inconnu"));
    m_analyseButton->button()->setText(l10n::tr("aa_analyser"));
  } else if (faceNow == QLatin1String("analyse")) {
    m_analyseTitle->setText(l10n::tr("aa_en_cours"));
    m_percent->setText(QString::number(qRound(m_avancement * 100)) + QStringLiteral(" %"));
    m_bar->setTarget(m_avancement);
  } else {
    const bool fait = m_inputs.dejaExtrait;
    m_reconnuTitle->setText(l10n::tr(fait ? "aa_titre_fait" : "aa_titre_reconnu"));
    m_reconnuText->setText(l10n::tr(fait ? "aa_texte_fait" : "aa_texte_reconnu"));
    m_extractButton->setVisible(!fait);
    m_extractButton->button()->setText(l10n::tr("aa_extraire"));
    m_extractButton->button()->setEnabled(!m_inputs.desactive);
    // Applied at once after the enabled state, so the glow goes on or off without waiting for the
    // next pulse tick.
    m_extractButton->setPulse(m_pouls->currentValue().toDouble());
    m_againButton->setVisible(fait);
    m_againButton->setText(l10n::tr("aa_reextraire"));
    m_againButton->setEnabled(!m_inputs.desactive);
  }
  if (faceNow != m_shownFace) {
    // At the first call there is no earlier face, so the panel takes its height directly.
    if (!m_shownFace.isEmpty())
      animateHeight(heightBefore);
    m_shownFace = faceNow;
    if (!qEnvironmentVariable("QUARLIS_AUTOANALYSE").isEmpty())
      std::fprintf(stderr, "[auto] analyse %s\n", qPrintable(faceNow));
  }
}

}  // namespace quarlis::app
