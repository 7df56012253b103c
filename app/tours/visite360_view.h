#pragma once
// The tour screen: a page over the whole window showing a tour folder
// through the tour server in an embedded web view, with buttons to copy the
// tour's address and open it in the user's browser. Closing it leaves the
// server running.
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QStackedWidget;
class QToolButton;
class QWebEngineView;

namespace quarlis::app {

class Visite360View : public QWidget {
 public:
  Visite360View(QString dossier, std::optional<QString> titre, QWidget* parent = nullptr);

  // Pushes the screen over `context` (its stack of pages when it has one).
  static Visite360View* montrer(QWidget* context, const QString& dossier, std::optional<QString> titre);

  const QString& url() const { return m_url; }
  const QString& erreur() const { return m_erreur; }
  QWebEngineView* webView() const { return m_web; }
  // The server's address with the language (Visite360::adresse) and the
  // browser opener (Visite360::ouvrir); tests replace them before the first
  // turn of the event loop.
  std::function<QString(const QString& dossier)> serve;
  std::function<QString(const QString& dossier)> openInBrowser;

 private:
  void demarrer();
  void copier();
  void ouvrirNavigateur();

  QString m_dossier;
  QString m_url;
  QString m_erreur;
  QStackedWidget* m_body = nullptr;
  QLabel* m_error = nullptr;
  QToolButton* m_copy = nullptr;
  QToolButton* m_open = nullptr;
  QWebEngineView* m_web = nullptr;
};

}  // namespace quarlis::app
