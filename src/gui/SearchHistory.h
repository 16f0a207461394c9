#pragma once

// The keyword texts searched lately, newest first, kept in a file of the user's data place so that they
// outlive the program. The keyword edit completes from them.

#include <QObject>
#include <QString>
#include <QStringList>

class QStringListModel;

namespace qarn {

class TSearchHistory final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TSearchHistory)

public:
    static constexpr int kMaxEntries = 100;

    // Reads `file` (a JSON array of texts, newest first); a missing or unreadable file is an empty history.
    explicit TSearchHistory(QString file, QObject* parent = nullptr);

    // $XDG_DATA_HOME/Qarn/search-history.json (~/.local/share/Qarn/... when XDG_DATA_HOME is not set).
    static QString DefaultFile();

    const QStringList& Entries() const { return entries_; }
    // The entries as a model (kept in step), for a completer.
    QStringListModel* Model() const { return model_; }

    // Puts `text` first (taking it out of its older place) and writes the file. Texts made only of white
    // space are not kept.
    void Add(const QString& text);
    // Forgets every entry and removes the file.
    void Clear();

private:
    void Save() const;

    QString file_;
    QStringList entries_;
    QStringListModel* model_ = nullptr;
};

} // namespace qarn
