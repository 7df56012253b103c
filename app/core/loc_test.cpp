/*
 * Tests the text table and the language handling. The TextTable tests compare the compiled table
 * with files of the source tree: keys.txt for the set of keys, the quoted_*.tsv files for exact
 * wording. The Loc tests cover the language choice, the fallbacks, the placeholders and the worker
 * threads. Those that change the language work on the shared singleton and the stored `lang`
 * preference, so they go back to French before they end.
 */
#include "app/core/loc.h"

#include "app/core/prefs.h"
#include "testing/qt/widget_test.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QtConcurrent/QtConcurrent>

#include <gtest/gtest.h>
#include "testing/build_paths.h"

namespace quarlis::app {
namespace {

using l10n::tr;
using l10n::trf;

const QString textsDir = QString::fromStdString(quarlis::testing::sourcePath("app/core/texts/"));

QStringList readLines(const QString& path)
{
  // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value. A
  // file that does not open gives an empty list.
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
  // A newline at the end of the file makes split() add an empty last element, which would count as
  // one more key.
  while (!lines.isEmpty() && lines.last().isEmpty())
    lines.removeLast();
  return lines;
}

QStringList committedKeys() { return readLines(textsDir + "keys.txt"); }

// Placeholders of a text: the numbered and named ones, with their count.
QMap<QString, int> placeholders(const QString& text)
{
  // Named placeholders are compared only if listed here; an unlisted one such as {x} is ignored.
  static const QRegularExpression re(QStringLiteral(R"(\{([0-9]|n|bal|ip|max|mb|path|port)\})"));
  // Counts by placeholder, not by position: "{0} of {0}" gives {0} twice, so a translation that
  // drops one is noticed while another word order is accepted.
  QMap<QString, int> found;
  for (auto it = re.globalMatch(text); it.hasNext();)
    ++found[it.next().captured(0)];
  return found;
}

TEST(TextTable, KeysAreTheCommittedListOnceEach)
{
  const QStringList keys = committedKeys();
  // A fixed total, to be changed together with keys.txt when a key is added or removed.
  ASSERT_EQ(keys.size(), 1402);
  const QSet<QString> wanted(keys.begin(), keys.end());
  QSet<QString> seen;
  for (const LocRow& row : locTable()) {
    const QString key = QString::fromLatin1(row.key);
    EXPECT_TRUE(wanted.contains(key)) << "not a key of the list: " << row.key;
    EXPECT_FALSE(seen.contains(key)) << "twice in the table: " << row.key;
    seen.insert(key);
  }
  // Keys of the list that have no row show up only here, since the loop sees just the rows that
  // exist.
  EXPECT_EQ(seen, wanted);
}

TEST(TextTable, EveryLanguageHasATextWithTheFrenchPlaceholdersAndLineBreaks)
{
  // In the column order of LocRow::texts, not that of Loc::languages(); used only to label
  // failures.
  const char* codes[] = {"fr", "en", "de", "es", "it"};
  for (const LocRow& row : locTable()) {
    SCOPED_TRACE(row.key);
    const QString french = QString::fromUtf8(row.texts[0]);
    // Column 0 compares French with itself, so for it only the test for a blank text can fail.
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(codes[i]);
      const QString text = QString::fromUtf8(row.texts[i]);
      EXPECT_FALSE(text.trimmed().isEmpty());
      EXPECT_EQ(placeholders(text), placeholders(french)) << text.toStdString();
      EXPECT_EQ(text.count('\n'), french.count('\n')) << text.toStdString();
    }
  }
}

TEST(TextTable, QuotedTextsAreUsedExactly)
{
  // While the table has fewer rows than the list, a quoted key without a row is skipped; once the
  // sizes agree it is a failure.
  const bool complete = locTable().size() == size_t(committedKeys().size());
  int checked = 0;
  for (const char* file : {"quoted_a.tsv", "quoted_b.tsv", "quoted_c.tsv"}) {
    const QStringList lines = readLines(textsDir + file);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines[0], "key\tlang\ttext");
    for (qsizetype i = 1; i < lines.size(); ++i) {
      // Line i counts from 0 and editors count from 1: the first row after the header is reported
      // as "quoted_a.tsv:2".
      SCOPED_TRACE(QStringLiteral("%1:%2").arg(file).arg(i + 1).toStdString());
      const QStringList cells = lines[i].split('\t');
      // Tabs separate the cells, so a text holding a raw tab would give a fourth cell and stop the
      // test.
      ASSERT_EQ(cells.size(), 3) << lines[i].toStdString();
      const QString& key = cells[0];
      const QString& lang = cells[1];
      QString quoted = cells[2];
      // Each quote takes one line of the file, so its line breaks are written as a backslash and
      // an n, and turned back here.
      quoted.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
      ASSERT_TRUE(Loc::isLanguage(lang)) << lang.toStdString();
      if (!Loc::hasKey(key)) {
        EXPECT_FALSE(complete) << "quoted key missing from the table: " << key.toStdString();
        continue;
      }
      // The language is passed explicitly, so the current one plays no part. A blank translation
      // would be compared as its French fallback.
      EXPECT_EQ(Loc::text(lang, key).toStdString(), quoted.toStdString()) << key.toStdString() << " " << lang.toStdString();
      ++checked;
    }
  }
  // Puts the number of compared quotes into the test report, since skipped keys alone do not fail
  // the test.
  RecordProperty("quoted_checked", checked);
}

TEST(Loc, LanguageChoice)
{
  struct Case {
    const char* name;
    const char* envSwitch;
    const char* preference;
    const char* system;
    const char* expected;
  };
  // The inputs are passed directly, without the environment or Prefs. "pt_BR" is cut to "pt" and
  // "C.UTF-8" to "c", neither supported, so both end at "en"; "IT-it" is lowercased to "it", while
  // the switch "DE" is refused as written.
  const Case cases[] = {
      {"switch wins over preference", "de", "it", "fr_FR.UTF-8", "de"},
      {"unknown switch, no preference: system", "pt", "", "es_ES.UTF-8", "es"},
      {"Brazilian system: English", "", "", "pt_BR", "en"},
      {"preference over system", "", "it", "de_DE.UTF-8", "it"},
      {"bad preference passed over", "", "xx", "fr_CA", "fr"},
      {"system with modifier", "", "", "de@euro", "de"},
      {"system with dash", "", "", "IT-it", "it"},
      {"C locale: English", "", "", "C.UTF-8", "en"},
      {"nothing at all", "", "", "", "en"},
      {"codes are lower case", "DE", "", "", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Loc::chooseLanguage(c.envSwitch, c.preference, c.system), c.expected);
  }
}

TEST(Loc, LoadReadsTheSwitchWithoutStoringItAndSetLangStores)
{
  Loc& loc = Loc::instance();
  // Preference, switch and system name are three different languages, so the result shows which
  // source was used.
  Prefs::setValue("lang", "it");
  qputenv("QUARLIS_LANG", "de");
  QSignalSpy spy(&loc, &Loc::changed);
  loc.load("es_ES.UTF-8");
  EXPECT_EQ(loc.lang(), "de");
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(Prefs::value("lang").toString(), "it");

  qunsetenv("QUARLIS_LANG");
  loc.load("es_ES.UTF-8");
  EXPECT_EQ(loc.lang(), "it");

  EXPECT_FALSE(loc.setLang("pt"));
  EXPECT_FALSE(loc.setLang(""));
  EXPECT_EQ(loc.lang(), "it");
  // One notification for each of the two loads, none for the two refused codes.
  EXPECT_EQ(spy.count(), 2);
  EXPECT_TRUE(loc.setLang("es"));
  EXPECT_EQ(spy.count(), 3);
  EXPECT_EQ(Prefs::value("lang").toString(), "es");
  // The switch is unset by now, so the stored "es" comes before the French system name.
  loc.load("fr_FR.UTF-8");
  EXPECT_EQ(loc.lang(), "es");  // the stored choice survives a restart
  Prefs::remove("lang");
  loc.setLang("fr");
}

TEST(Loc, LookupFallsBackToFrenchThenToTheKey)
{
  // English is empty and Spanish null, the two forms that rowText() takes as missing.
  const LocRow row{"demo_key", {"Bonjour", "", "Hallo", nullptr, "Ciao"}};
  EXPECT_EQ(Loc::rowText(row, "de"), "Hallo");
  EXPECT_EQ(Loc::rowText(row, "en"), "Bonjour");
  EXPECT_EQ(Loc::rowText(row, "es"), "Bonjour");
  const LocRow empty{"demo_empty", {"", "", "", "", ""}};
  EXPECT_EQ(Loc::rowText(empty, "it"), "demo_empty");
  EXPECT_EQ(tr("no_such_key_anywhere"), "no_such_key_anywhere");
  // The unknown key comes back as the text, and its {0} is still filled.
  EXPECT_EQ(trf("no_such_key_{0}", 5), "no_such_key_5");
}

TEST(Loc, PlaceholdersAreFilledInOnePass)
{
  struct Case {
    const char* name;
    const char* text;
    QVariantList args;
    const char* expected;
  };
  // The rows with braces inside an argument would fail under a second pass: "a{1}b" must keep its
  // {1} although an argument 1 exists. 1 shifted by 40 must print in plain digits, without an
  // exponent.
  const Case cases[] = {
      {"in order", "{0} of {1}", {3, 7}, "3 of 7"},
      {"missing argument stays", "Job {0} failed: {1}", {QStringLiteral("scan.bag")}, "Job scan.bag failed: {1}"},
      {"argument holding a placeholder", "{0} then {1}", {QStringLiteral("a{1}b"), QStringLiteral("z")}, "a{1}b then z"},
      {"argument holding its own index", "{0}", {QStringLiteral("{0}{0}")}, "{0}{0}"},
      {"repeated", "{0}/{0}", {1}, "1/1"},
      {"named ones left to the caller", "{n} points in {path} ({0})", {2}, "{n} points in {path} (2)"},
      {"stray braces", "{ {} {x} {10} {", {QStringLiteral("A"), QStringLiteral("B")}, "{ {} {x} {10} {"},
      {"numbers in their ordinary form", "{0} {1}", {1.5, qint64(1) << 40}, "1.5 1099511627776"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fillPlaceholders(c.text, c.args).toStdString(), c.expected);
  }
  EXPECT_EQ(fillNamed("{n} of {n}", u"{n}", "3"), "3 of {n}");
  EXPECT_EQ(fillNamed("none", u"{mb}", "3"), "none");
}

TEST(Loc, WorkersReadFrenchUnlessTheySetTheirLanguage)
{
  // German on the GUI thread would show up in the worker's list if the language were shared.
  Loc::instance().setLang("de");
  auto inWorker = QtConcurrent::run([] {
    // Read before, inside and after the scope; the third reading shows that the destructor
    // restored the unset state, which reads as French.
    QStringList seen{Loc::instance().lang()};
    {
      Loc::ThreadLanguage lang("it");
      seen << Loc::instance().lang();
    }
    seen << Loc::instance().lang();
    return seen;
  });
  // result() waits for the worker to finish.
  EXPECT_EQ(inWorker.result(), QStringList({"fr", "it", "fr"}));
  EXPECT_EQ(Loc::instance().lang(), "de");
  EXPECT_EQ(workerMessage("i18n:no_such_key"), "no_such_key");
  EXPECT_EQ(workerMessage("plain failure"), "plain failure");
  // setLang() itself writes `lang`, so the removal comes after it.
  Loc::instance().setLang("fr");
  Prefs::remove("lang");
}

}  // namespace
}  // namespace quarlis::app
