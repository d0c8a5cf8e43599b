/*
 * Builds ICC profile bytes for tests with Little CMS. It can lay out raw vcgt tags byte by byte in
 * table or formula form, or let the library write vcgt itself from a ramp or from formulas. It
 * also makes profiles that carry raw vcgt or text tags, bare colour-table profiles of a chosen
 * class and colour space, and sRGB profiles with localized descriptions. Every builder creates a
 * profile in the library, writes its tags and serializes it through Saved, and any failed step
 * yields an empty QByteArray. ProfilePtr closes each profile on every return path.
 */
#include "vcgtprofile.h"

#include <lcms2.h>

#include <cmath>
#include <memory>

namespace {

struct ProfileDeleter
{
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using ProfilePtr = std::unique_ptr<void, ProfileDeleter>;

void Append16(QByteArray& bytes, int value)
{
    // Writes big-endian, high byte first, as ICC data is laid out: 0x1234 becomes 0x12 0x34.
    bytes += char((value >> 8) & 0xFF);
    bytes += char(value & 0xFF);
}

void Append32(QByteArray& bytes, std::uint32_t value)
{
    // Also big-endian: 0x00010000 becomes 00 01 00 00.
    Append16(bytes, int(value >> 16));
    Append16(bytes, int(value & 0xFFFF));
}

// Type signature, reserved, then the form: 0 table, 1 formula.
QByteArray TagStart(int form)
{
    // The result is the 12-byte start of the tag: the four signature characters and two 32-bit
    // words.
    QByteArray bytes("vcgt");
    Append32(bytes, 0);
    Append32(bytes, std::uint32_t(form));
    return bytes;
}

QByteArray Saved(cmsHPROFILE profile)
{
    cmsUInt32Number size = 0;
    // The first call, with no buffer, only reports the size needed; the second fills a buffer of
    // that size.
    if (!cmsSaveProfileToMem(profile, nullptr, &size))
        return {};
    QByteArray bytes(size, '\0');
    if (!cmsSaveProfileToMem(profile, bytes.data(), &size))
        return {};
    return bytes;
}

QByteArray WithCurves(cmsToneCurve* const curves[3])
{
    ProfilePtr profile(cmsCreate_sRGBProfile());
    const bool written = cmsWriteTag(profile.get(), cmsSigVcgtTag, curves);
    // The curves are freed here whatever cmsWriteTag returned, so callers hand all three over.
    for (int c = 0; c < 3; ++c)
        cmsFreeToneCurve(curves[c]);
    return written ? Saved(profile.get()) : QByteArray();
}

} // namespace

QByteArray VcgtTableTag(const std::vector<std::vector<int>>& channels, int entrySize, int entryCount)
{
    QByteArray bytes = TagStart(0);
    Append16(bytes, int(channels.size()));
    // A negative entryCount takes the count from the first channel's length; passing one
    // explicitly allows a header that disagrees with the data.
    Append16(bytes, entryCount >= 0 ? entryCount : int(channels.front().size()));
    Append16(bytes, entrySize);
    for (const std::vector<int>& channel : channels)
        for (int value : channel)
            for (int byte = entrySize - 1; byte >= 0; --byte)
                bytes += char(byte < 4 ? (value >> (8 * byte)) & 0xFF : 0);
    return bytes;
}

QByteArray VcgtFormulaTag(const std::array<VcgtFormula, 3>& formulas)
{
    QByteArray bytes = TagStart(1);
    for (const VcgtFormula& f : formulas)
        for (double value : { f.gamma, f.min, f.max })
            Append32(bytes, std::uint32_t(std::int32_t(std::lround(value * 65536.0)))); // s15Fixed16
    return bytes;
}

QByteArray DisplayProfile(const QByteArray& rawVcgt, const QByteArray& text)
{
    ProfilePtr profile(cmsCreate_sRGBProfile());
    // An empty rawVcgt adds no vcgt tag, leaving the sRGB base profile's tags.
    if (!rawVcgt.isEmpty() && !cmsWriteRawTag(profile.get(), cmsSigVcgtTag, rawVcgt.constData(), rawVcgt.size()))
        return {};
    if (!text.isEmpty()) {
        // The text type: its signature, reserved, the characters and a NUL.
        QByteArray tag = "text" + QByteArray(4, '\0') + text + '\0';
        if (!cmsWriteRawTag(profile.get(), cmsSigCharTargetTag, tag.constData(), tag.size()))
            return {};
    }
    return Saved(profile.get());
}

QByteArray LcmsVcgtProfile(const GammaRamp& ramp)
{
    cmsToneCurve* curves[3];
    for (int c = 0; c < 3; ++c)
        curves[c] = cmsBuildTabulatedToneCurve16(nullptr, 256, ramp[c].data());
    return WithCurves(curves);
}

namespace {

cmsUInt32Number Signature(const char* text)
{
    // Packs four characters into a big-endian signature: "abcd" gives 0x61626364.
    return (cmsUInt32Number(std::uint8_t(text[0])) << 24) | (cmsUInt32Number(std::uint8_t(text[1])) << 16)
        | (cmsUInt32Number(std::uint8_t(text[2])) << 8) | cmsUInt32Number(std::uint8_t(text[3]));
}

// A pipeline of one colour table with two grid points per input channel.
cmsPipeline* TablePipeline(int inputs, int outputs)
{
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, cmsUInt32Number(inputs), cmsUInt32Number(outputs));
    // With two grid points per input the table holds 2^inputs * outputs entries, so 3 inputs and 3
    // outputs give 24; the filled values only need to vary.
    std::vector<cmsUInt16Number> table((std::size_t(1) << inputs) * std::size_t(outputs));
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = cmsUInt16Number((i * 40503) & 0xFFFF);
    cmsStage* stage
        = cmsStageAllocCLut16bit(nullptr, 2, cmsUInt32Number(inputs), cmsUInt32Number(outputs), table.data());
    cmsPipelineInsertStage(pipeline, cmsAT_END, stage);
    return pipeline;
}

bool WriteDescription(cmsHPROFILE profile, const std::vector<LocalText>& texts)
{
    // The text list is allocated for as many entries as there are texts; a failure stops the later
    // steps, and the list is freed either way.
    cmsMLU* mlu = cmsMLUalloc(nullptr, cmsUInt32Number(texts.size()));
    bool ok = mlu != nullptr;
    for (const LocalText& t : texts)
        ok = ok && cmsMLUsetASCII(mlu, t.language, t.region, t.text);
    ok = ok && cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
    return ok;
}

} // namespace

QByteArray TableProfile(const char* deviceClass, const char* colorSpace, bool intoDevice)
{
    const cmsColorSpaceSignature space = cmsColorSpaceSignature(Signature(colorSpace));
    // The colour space's channel count sets the inputs of AToB0 and the outputs of BToA0.
    const int channels = int(cmsChannelsOf(space));
    ProfilePtr profile(cmsCreateProfilePlaceholder(nullptr));
    cmsSetProfileVersion(profile.get(), 2.1); // lut16: a bare colour table is enough
    cmsSetDeviceClass(profile.get(), cmsProfileClassSignature(Signature(deviceClass)));
    cmsSetColorSpace(profile.get(), space);
    cmsSetPCS(profile.get(), cmsSigLabData);
    bool ok = WriteDescription(profile.get(), { { "en", "US", "Table profile" } });
    cmsPipeline* toLab = TablePipeline(channels, 3);
    ok = ok && cmsWriteTag(profile.get(), cmsSigAToB0Tag, toLab);
    cmsPipelineFree(toLab);
    // Only profiles that convert into the device also get the reverse BToA0 table.
    if (intoDevice) {
        cmsPipeline* fromLab = TablePipeline(3, channels);
        ok = ok && cmsWriteTag(profile.get(), cmsSigBToA0Tag, fromLab);
        cmsPipelineFree(fromLab);
    }
    cmsWriteTag(profile.get(), cmsSigMediaWhitePointTag, cmsD50_XYZ());
    return ok ? Saved(profile.get()) : QByteArray();
}

QByteArray DescribedProfile(const std::vector<LocalText>& texts)
{
    ProfilePtr profile(cmsCreate_sRGBProfile());
    return WriteDescription(profile.get(), texts) ? Saved(profile.get()) : QByteArray();
}

QByteArray LcmsVcgtProfile(const std::array<VcgtFormula, 3>& formulas)
{
    // Little CMS writes the formula form when all three curves are of its
    // parametric type 5, Y = (aX + b)^gamma + e, with a = (max - min)^(1/gamma)
    // and e = min.
    cmsToneCurve* curves[3];
    for (int c = 0; c < 3; ++c) {
        const VcgtFormula& f = formulas[c];
        // With b, c and d at 0 and e = min, X = 1 gives (max - min) + min = max; for example gamma
        // 2, min 0.1 and max 0.9 give a ≈ 0.894, and 0.8 + 0.1 = 0.9.
        const double params[7] = { f.gamma, std::pow(f.max - f.min, 1.0 / f.gamma), 0, 0, 0, f.min, 0 };
        curves[c] = cmsBuildParametricToneCurve(nullptr, 5, params);
    }
    return WithCurves(curves);
}
