/*
 * Looks up interface texts in the constant table and holds the current language. load() and
 * setLang() both end in apply(), which sets m_lang and emits changed(); a worker reads a
 * thread-local code instead, which ThreadLanguage sets and restores. For a lookup, lang() picks
 * the calling thread's code, text() finds the row by hash and rowText() applies the fallbacks;
 * tf() then fills the numbered placeholders.
 */
#include "app/core/loc.h"

#include "app/core/prefs.h"

#include <QCoreApplication>
#include <QHash>
#include <QLocale>
#include <QThread>

namespace quarlis::app {
namespace {

// Table column of each code: the table is written fr, en, de, es, it.
int column(const QString& code)
{
  // Not the order of Loc::languages(), where es comes before de, so a position in that list is no
  // column number. An unknown code gives -1.
  static const QHash<QString, int> columns{{"fr", 0}, {"en", 1}, {"de", 2}, {"es", 3}, {"it", 4}};
  return columns.value(code, -1);
}

const QHash<QString, const LocRow*>& index()
{
  // Built once, on first use. It keeps pointers to the table's rows, which last as long as the
  // program; of two rows with the same key the later one would win.
  static const QHash<QString, const LocRow*> byKey = [] {
    QHash<QString, const LocRow*> h;
    for (const LocRow& row : locTable())
      h.insert(QString::fromLatin1(row.key), &row);
    return h;
  }();
  return byKey;
}

// A worker thread's own language; empty means French.
thread_local QString workerLanguage;

bool onGuiThread()
{
  // Without an application object there is no thread to compare with, and the caller counts as the
  // GUI thread.
  auto* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

}  // namespace

const QStringList& Loc::languages()
{
  static const QStringList codes{"fr", "en", "es", "de", "it"};
  return codes;
}

bool Loc::isLanguage(const QString& code) { return languages().contains(code); }

Loc& Loc::instance()
{
  static Loc* loc = new Loc;
  return *loc;
}

QString Loc::lang() const
{
  // Only this branch reads m_lang, so a setLang() on the GUI thread does not change a running
  // worker's language.
  if (onGuiThread())
    return m_lang;
  return workerLanguage.isEmpty() ? QStringLiteral("fr") : workerLanguage;
}

QString Loc::chooseLanguage(const QString& envSwitch, const QString& preference, const QString& systemLocaleName)
{
  if (isLanguage(envSwitch))
    return envSwitch;
  if (isLanguage(preference))
    return preference;
  // Cuts at the earliest stop: "de_DE.UTF-8" has them at 2 and 5, so "de" remains. Only this part
  // is lowercased; the switch and the preference must match a code exactly.
  qsizetype end = systemLocaleName.size();
  for (QChar stop : {QChar('_'), QChar('.'), QChar('@'), QChar('-')}) {
    const qsizetype at = systemLocaleName.indexOf(stop);
    if (at >= 0)
      end = std::min(end, at);
  }
  const QString system = systemLocaleName.left(end).toLower();
  if (isLanguage(system))
    return system;
  return QStringLiteral("en");
}

void Loc::load(const QString& systemLocaleName)
{
  apply(chooseLanguage(qEnvironmentVariable("QUARLIS_LANG"), Prefs::value("lang").toString(), systemLocaleName));
}

void Loc::load()
{
  // The process's locale name as the C library reads it (es_ES.UTF-8),
  // Qt's own name as a stand-in when none is set.
  QString name = qEnvironmentVariable("LC_ALL");
  // LC_ALL, then LC_MESSAGES, then LANG, as the C library ranks them; an empty variable counts as
  // unset.
  if (name.isEmpty())
    name = qEnvironmentVariable("LC_MESSAGES");
  if (name.isEmpty())
    name = qEnvironmentVariable("LANG");
  if (name.isEmpty())
    name = QLocale::system().name();
  load(name);
}

bool Loc::setLang(const QString& code)
{
  if (!isLanguage(code))
    return false;
  // Directly connected slots run before the preference is written, so they must ask lang() for the
  // new code, not Prefs.
  apply(code);
  Prefs::setValue("lang", code);
  return true;
}

void Loc::apply(const QString& code)
{
  m_lang = code;
  emit changed();
}

QString Loc::text(const QString& lang, const QString& key)
{
  const LocRow* row = index().value(key, nullptr);
  return row ? rowText(*row, lang) : key;
}

QString Loc::rowText(const LocRow& row, const QString& lang)
{
  const int col = column(lang);
  // Null and empty both count as untranslated; an unknown language (column -1) goes on to French
  // too.
  if (col >= 0 && row.texts[col] && *row.texts[col])
    return QString::fromUtf8(row.texts[col]);
  if (row.texts[0] && *row.texts[0])
    return QString::fromUtf8(row.texts[0]);
  return QString::fromLatin1(row.key);
}

bool Loc::hasKey(const QString& key) { return index().contains(key); }

QString Loc::t(const QString& key) const { return text(lang(), key); }

QString Loc::tf(const QString& key, const QVariantList& args) const { return fillPlaceholders(t(key), args); }

Loc::ThreadLanguage::ThreadLanguage(const QString& code) : m_previous(workerLanguage)
{
  // An unsupported code keeps the thread's language as it was. m_previous is saved in either case,
  // so nested scopes unwind in turn.
  if (isLanguage(code))
    workerLanguage = code;
}

Loc::ThreadLanguage::~ThreadLanguage() { workerLanguage = m_previous; }

QString fillPlaceholders(const QString& text, const QVariantList& args)
{
  QString out;
  out.reserve(text.size());
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    // Takes exactly one digit, so "{10}" is copied as text. isDigit() also accepts digits of other
    // scripts, for which subtracting '0' gives no index; hence the ASCII limit.
    if (text[i] == '{' && i + 2 < n && text[i + 1].isDigit() && text[i + 1].unicode() < 128 && text[i + 2] == '}') {
      const int index = text[i + 1].unicode() - '0';
      if (index < args.size()) {
        // The argument goes straight to `out`, which is not scanned again. i += 2 lands on the
        // closing brace and the loop's ++i steps past it.
        out += args[index].toString();
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

QString fillNamed(QString text, QStringView placeholder, const QString& value)
{
  const qsizetype at = text.indexOf(placeholder);
  if (at >= 0)
    text.replace(at, placeholder.size(), value);
  return text;
}

QString workerMessage(const QString& text)
{
  static const QString prefix = QStringLiteral("i18n:");
  // An unknown key after the prefix shows as the bare key, through the fallback of t().
  if (text.startsWith(prefix))
    return Loc::instance().t(text.mid(prefix.size()));
  return text;
}

namespace l10n {
QString tr(const QString& key) { return Loc::instance().t(key); }
QString trf(const QString& key, const QVariantList& args) { return Loc::instance().tf(key, args); }
}  // namespace l10n

}  // namespace quarlis::app
