#pragma once
// Interface texts in five languages: one constant table (key; French,
// English, German, Spanish, Italian) and the current language.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <span>

namespace quarlis::app {

// One row of the text table; texts in the table's column order.
struct LocRow {
  const char* key;
  const char* texts[5];  // fr, en, de, es, it
};

// The constant table, in source order.
std::span<const LocRow> locTable();

// The change notifier of the interface language. The language belongs to a
// thread: the GUI thread's is set by load()/setLang(); any other thread (a
// worker) reads French unless it sets its own with ThreadLanguage.
class Loc : public QObject {
  Q_OBJECT
 public:
  // The supported codes, in the program's order.
  static const QStringList& languages();
  static bool isLanguage(const QString& code);

  static Loc& instance();

  // The calling thread's language.
  QString lang() const;

  // Picks the first acceptable of: the QUARLIS_LANG switch, the preference
  // `lang`, the language part of `systemLocaleName`, "en"; then notifies.
  // The preference is never written here.
  void load(const QString& systemLocaleName);
  void load();
  static QString chooseLanguage(const QString& envSwitch, const QString& preference, const QString& systemLocaleName);

  // Sets a supported language, notifies and stores it in the preference
  // `lang`; any other code changes nothing. Returns whether it was set.
  bool setLang(const QString& code);

  // The text of `key` in the calling thread's language, else French, else the key.
  QString t(const QString& key) const;
  // t(key) with {0}..{9} filled by the arguments in one pass over t's text.
  QString tf(const QString& key, const QVariantList& args) const;

  static QString text(const QString& lang, const QString& key);
  // A row's text in `lang`, else its French text, else its key.
  static QString rowText(const LocRow& row, const QString& lang);
  static bool hasKey(const QString& key);

  // Sets the calling worker thread's language for its lifetime (a worker
  // that builds user-visible texts gets the code among its arguments).
  class ThreadLanguage {
   public:
    explicit ThreadLanguage(const QString& code);
    ~ThreadLanguage();
    ThreadLanguage(const ThreadLanguage&) = delete;
    ThreadLanguage& operator=(const ThreadLanguage&) = delete;

   private:
    QString m_previous;
  };

 signals:
  void changed();

 private:
  Loc() = default;
  void apply(const QString& code);
  QString m_lang = QStringLiteral("fr");
};

// Fills {0}..{9} of `text` in one pass: a placeholder without an argument
// stays as it is, and an argument's own braces are never filled again.
QString fillPlaceholders(const QString& text, const QVariantList& args);

// Fills the first occurrence of a named placeholder ("{n}", "{path}", ...).
QString fillNamed(QString text, QStringView placeholder, const QString& value);

// The `i18n:` convention of workers: "i18n:key" becomes tr(key); any other
// text is shown as it is.
QString workerMessage(const QString& text);

// The short forms every screen uses. A namespace of their own: QObject::tr
// would shadow free functions inside a QObject.
namespace l10n {

QString tr(const QString& key);
QString trf(const QString& key, const QVariantList& args);

template <class... Args>
QString trf(const QString& key, const Args&... args)
{
  return trf(key, QVariantList{QVariant(args)...});
}

}  // namespace l10n
}  // namespace quarlis::app
