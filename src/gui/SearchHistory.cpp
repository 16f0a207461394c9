/*
 * Holds the recent search texts in one list and passes each change on to the completer's model and
 * the JSON file. Adding a text and reading the file keep the same rules: no blank texts, no
 * duplicates, at most kMaxEntries. With an empty path the history lives in memory only.
 */
#include "SearchHistory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringListModel>

namespace qarn {

namespace {

// A history file is a few kilobytes; anything much larger is not one of ours.
constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;

bool IsBlank(const QString& text) {
    return text.trimmed().isEmpty();
}

QStringList Read(const QString& file) {
    QFile in(file);
    if (in.size() > kMaxFileBytes || !in.open(QIODevice::ReadOnly))
        return {};
    // Content that is not a JSON array yields an empty array below, hence an empty history.
    const QJsonDocument doc = QJsonDocument::fromJson(in.readAll());
    QStringList entries;
    for (const QJsonValue& value : doc.array()) {
        const QString text = value.toString();
        // The first of two equal texts stays, being the newer.
        if (value.isString() && !IsBlank(text) && !entries.contains(text))
            entries << text;
        if (entries.size() == TSearchHistory::kMaxEntries)
            break;
    }
    return entries;
}

} // namespace

TSearchHistory::TSearchHistory(QString file, QObject* parent)
    : QObject(parent), file_(std::move(file)), entries_(Read(file_)),
      model_(new QStringListModel(entries_, this)) {}

QString TSearchHistory::DefaultFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Qarn/search-history.json");
}

void TSearchHistory::Add(const QString& text) {
    if (IsBlank(text))
        return;
    // Texts are compared exactly and kept untrimmed; adding c to a, b, c gives c, a, b.
    entries_.removeAll(text);
    entries_.prepend(text);
    while (entries_.size() > kMaxEntries)
        entries_.removeLast();
    model_->setStringList(entries_);
    Save();
}

void TSearchHistory::Clear() {
    entries_.clear();
    model_->setStringList(entries_);
    if (!file_.isEmpty())
        QFile::remove(file_);
}

void TSearchHistory::Save() const {
    if (file_.isEmpty())
        return;
    // What the user searched is theirs alone: the folder and the file are private. A failed write loses
    // the history, not the search.
    const QString folder = QFileInfo(file_).absolutePath();
    if (!QFileInfo::exists(folder) && QDir().mkpath(folder))
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // QSaveFile writes to a temporary file that replaces the old one at commit(), so a write that
    // fails midway leaves the earlier history in place.
    QSaveFile out(file_);
    if (!out.open(QIODevice::WriteOnly))
        return;
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    out.write(QJsonDocument(QJsonArray::fromStringList(entries_)).toJson(QJsonDocument::Indented));
    out.commit();
}

} // namespace qarn
