#include "app/CHintWnd.h"

#include <QImage>
#include <QTextDocument>
#include <QVariant>

namespace
{
// A document that loads no resource its HTML names. An image is a transparent pixel (the text layout asks for one
// and, given none, would read the named file itself); everything else is nothing.
class CHintDocument : public QTextDocument
{
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int type, const QUrl&) override
    {
        if (type != QTextDocument::ImageResource)
            return QVariant();
        QImage blank(1, 1, QImage::Format_ARGB32);
        blank.fill(Qt::transparent);
        return blank;
    }
};
} // namespace

CHintWnd::CHintWnd(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint)
{
    setupUi(this);
    browser->setOpenLinks(false);
    browser->setOpenExternalLinks(false);
    browser->setDocument(new CHintDocument(browser));
}

void CHintWnd::showHint(const QPoint& position, const QString& html)
{
    browser->setHtml(html.size() > kMaxTextLength ? html.left(kMaxTextLength) : html);
    if (!isVisible()) {
        move(position);
        show();
    }
}
