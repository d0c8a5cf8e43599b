#include "textio.h"

#include <QIODevice>
#include <QSaveFile>

bool WriteWholeFile(QSaveFile& file, const QByteArray& text)
{
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    // QSaveFile::commit() misses a failure of the flush its close() makes
    // (it would put a cut-off file in place), so flush and check here first.
    if (file.write(text) != text.size() || !file.flush())
        file.cancelWriting();
    return file.commit();
}

QByteArray ReadToken(QIODevice& device, int limit, char delimiter)
{
    QByteArray token;
    char c;
    while (token.size() < limit - 1 && device.getChar(&c)) {
        if (c == delimiter)
            break;
        token.append(c);
    }
    return token;
}

QByteArray DecimalText(unsigned long long n)
{
    return QByteArray::number(n);
}
