#pragma once

// The home tab: captions, the tool pictures, the two advertisements and the web-version label. Each click
// hands one address to the desktop (through openAddress); nothing else happens here.

#include "Settings.h"

#include <QWidget>

namespace qarn {

class TClickLabel;

class THomePage final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(THomePage)

public:
    THomePage(const Settings& settings, QWidget* parent = nullptr);

    // The click handlers of the tab's controls (the first one's name is spelt "Imge").
    void XunleiVIPPngImgeClick();
    void XtremePngImageClick();
    void EMulePngImageClick();
    void aMulePngImageClick();
    void Corvina_PngImageClick();
    void Lego_PngImageClick();
    void bsSkinLabel1Click();
    void XunleiVIP_LinkLabelClick();

signals:
    // An address for the desktop's default handler (a web page or a download).
    void openAddress(const QString& address);

private:
    void Open(const std::string& setting, const char* path = "");

    Settings settings_;
};

} // namespace qarn
