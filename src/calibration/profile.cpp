#include "profile.h"

#include "app/textio.h"
#include "calibration/gammaramp.h"

#include <QIODevice>

#include <algorithm>
#include <cmath>

namespace {

constexpr char setsText[] = "NUMBER_OF_SETS 256";
constexpr int setsLength = sizeof setsText - 1;
constexpr char beginText[] = "BEGIN_DATA";
constexpr int beginLength = sizeof beginText - 1;
constexpr int fieldLimit = 1000;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Finds the first "NUMBER_OF_SETS 256" and checks that a line end follows.
bool FindBlock(QIODevice& file)
{
    int matched = 0;
    char c;
    while (matched < setsLength) {
        if (!file.getChar(&c))
            return false;
        if (c == setsText[matched])
            ++matched;
        else
            matched = c == 'N' ? 1 : 0;
    }
    return file.getChar(&c) && c == '\n';
}

// A field that reached the reader's limit is longer than any value and would
// shift the rest of the line into the next fields.
bool TooLong(const QByteArray& field)
{
    return field.size() >= fieldLimit - 1;
}

} // namespace

bool ParseProfileValue(const QByteArray& field, double& value)
{
    // Blanks after the blue value (before its line end) end the number.
    qsizetype end = field.size();
    while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == '\t' || field[end - 1] == '\r'))
        --end;

    qsizetype i = 0;
    double result = 0.0;
    int digits = 0;
    for (; i < end && IsDigit(field[i]); ++i, ++digits)
        result = result * 10.0 + (field[i] - '0');
    if (i < end && field[i] == '.') {
        ++i;
        double place = 1.0;
        for (; i < end && IsDigit(field[i]); ++i, ++digits) {
            place /= 10.0;
            result += (field[i] - '0') * place;
        }
    }
    if (digits == 0)
        return false;
    if (i < end && (field[i] == 'e' || field[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < end && (field[i] == '-' || field[i] == '+'))
            negative = field[i++] == '-';
        if (i == end || !IsDigit(field[i]))
            return false;
        int exponent = 0;
        for (; i < end && IsDigit(field[i]); ++i)
            exponent = std::min(exponent * 10 + (field[i] - '0'), 1000);
        // Dividing by an exact power of ten keeps "5e-01" equal to "0.5".
        if (result != 0.0)
            result = negative ? result / std::pow(10.0, exponent) : result * std::pow(10.0, exponent);
    }
    if (i != end || !(result >= 0.0 && result <= 1.0))
        return false;
    value = result;
    return true;
}

bool ReadCalibration(QIODevice& file, GammaRamp& ramp)
{
    if (!FindBlock(file))
        return false;
    char c;
    for (int i = 0; i < beginLength; ++i)
        if (!file.getChar(&c) || c != beginText[i])
            return false;

    GammaRamp result;
    for (int i = 0; i < 256; ++i) {
        // The index is not used; on the first line it also holds the line end
        // that closes the BEGIN_DATA line.
        if (TooLong(ReadToken(file, fieldLimit, ' ')))
            return false;
        for (int channel = 0; channel < 3; ++channel) {
            const QByteArray field = ReadToken(file, fieldLimit, channel == 2 ? '\n' : ' ');
            double value = 0.0;
            if (TooLong(field) || !ParseProfileValue(field, value))
                return false;
            result[channel][i] = static_cast<std::uint16_t>(std::floor(value * 65535.0 + 0.5));
        }
    }
    ramp = result;
    return true;
}
