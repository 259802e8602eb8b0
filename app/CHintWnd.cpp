#include "app/CHintWnd.h"

CHintWnd::CHintWnd(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint)
{
    setupUi(this);
}

void CHintWnd::showHint(const QPoint& position, const QString& html)
{
    browser->setHtml(html);
    if (!isVisible()) {
        move(position);
        show();
    }
}
