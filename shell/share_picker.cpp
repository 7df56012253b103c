/*
 * Builds a small dialog for one file path and carries out its two choices: showing the file in the
 * file manager over D-Bus, or putting the path on the clipboard. Either choice also closes the
 * dialog, which then deletes itself. The reveal step is a free function, so it works without a
 * picker.
 */
#include "shell/share_picker.h"

#include "app/widgets/icons.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace quarlis::shell {

SharePicker::SharePicker(QWidget* parent, const QString& path)
    : QDialog(parent), m_path(path), m_reveal(new QPushButton(this)), m_copy(new QPushButton(this))
{
  // Closing frees the picker, so a pointer returned by show() must not be used after that.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QFileInfo(path).fileName());
  auto* column = new QVBoxLayout(this);
  auto* name = new QLabel(QFileInfo(path).fileName(), this);
  name->setProperty("role", "title");
  auto* where = new QLabel(QFileInfo(path).absolutePath(), this);
  where->setProperty("role", "muted");
  column->addWidget(name);
  column->addWidget(where);
  // The system's own words: these texts do not follow the interface language.
  m_reveal->setText(QStringLiteral("Show in file manager"));
  m_reveal->setIcon(app::materialIcon("folder_open"));
  m_copy->setText(QStringLiteral("Copy path"));
  m_copy->setIcon(app::materialIcon("content_copy"));
  column->addWidget(m_reveal);
  column->addWidget(m_copy);
  connect(m_reveal, &QPushButton::clicked, this, &SharePicker::reveal);
  connect(m_copy, &QPushButton::clicked, this, &SharePicker::copyPath);
}

SharePicker* SharePicker::show(QWidget* parent, const QString& path)
{
  // Direct children only: a picker opened over another widget stays.
  for (auto* open : parent->findChildren<SharePicker*>(QString(), Qt::FindDirectChildrenOnly))
    open->close();
  auto* picker = new SharePicker(parent, path);
  // open() returns at once, unlike exec(), so the caller gets the picker while it is still
  // showing.
  picker->open();
  return picker;
}

void SharePicker::reveal()
{
  revealInFileManager(m_path);
  close();
}

void SharePicker::copyPath()
{
  QGuiApplication::clipboard()->setText(m_path);
  close();
}

bool revealInFileManager(const QString& path)
{
  // FileManager1 takes URIs, not plain paths, and a relative path would have no meaning in another
  // process.
  const QString uri = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString();
  QDBusInterface manager(QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                         QStringLiteral("org.freedesktop.FileManager1"), QDBusConnection::sessionBus());
  // Without a session bus or a file manager owning this name, control drops to the folder fallback
  // below, as it does when the call returns an error.
  if (manager.isValid()) {
    QDBusReply<void> reply = manager.call(QStringLiteral("ShowItems"), QStringList{uri}, QString());
    if (reply.isValid())
      return true;
  }
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

}  // namespace quarlis::shell
