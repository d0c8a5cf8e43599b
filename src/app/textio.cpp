#include "textio.h"

#include <QIODevice>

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
