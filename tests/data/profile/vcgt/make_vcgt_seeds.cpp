// Writes the vcgt display profiles of this folder: seeds for the profile
// reader's fuzz harness (scripts/fuzz takes every *.icc under
// tests/data/profile). The reader's own tests make their profiles at run time
// with the same helpers (tests/support/vcgtprofile.h).
//   build/tests/calibration/make_vcgt_seeds tests/data/profile/vcgt
#include "support/vcgtprofile.h"

#include <QDir>
#include <QFile>

#include <cmath>
#include <cstdio>

namespace {

bool Write(const QDir& dir, const char* name, const QByteArray& bytes)
{
    QFile file(dir.filePath(QString::fromLatin1(name)));
    return !bytes.isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_vcgt_seeds DIR\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    GammaRamp ramp;
    std::vector<std::vector<int>> mono(1), small(3);
    for (int i = 0; i < 256; ++i) {
        for (int c = 0; c < 3; ++c)
            ramp[c][i] = static_cast<std::uint16_t>(std::lround(65535 * std::pow(i / 255.0, 0.9 + 0.1 * c)));
        mono[0].push_back(ramp.green[i]);
    }
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 16; ++k)
            small[c].push_back(k * 17 - c);
    const bool ok = Write(dir, "table16.icc", LcmsVcgtProfile(ramp))
        && Write(dir, "formula.icc", LcmsVcgtProfile({ { { 2.2, 0.02, 0.98 }, { 1.8, 0, 1 }, { 2.4, 0.05, 0.9 } } }))
        && Write(dir, "mono16.icc", DisplayProfile(VcgtTableTag(mono, 2)))
        && Write(dir, "table8x16.icc", DisplayProfile(VcgtTableTag(small, 1), "a text tag after the vcgt tag"));
    return ok ? 0 : 1;
}
