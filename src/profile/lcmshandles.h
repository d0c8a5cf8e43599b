#pragma once

// Little CMS handles that close themselves on every return, and the error
// hook that keeps the first error of a context as the reason for the log.
// For rk_profile's own files.

#include <QString>

#include <lcms2.h>

#include <memory>
#include <type_traits>

namespace lcms {

struct ContextDeleter
{
    void operator()(cmsContext context) const { cmsDeleteContext(context); }
};
struct ProfileDeleter
{
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
struct CurveDeleter
{
    void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};
struct MluDeleter
{
    void operator()(cmsMLU* mlu) const { cmsMLUfree(mlu); }
};
using ContextPtr = std::unique_ptr<std::remove_pointer_t<cmsContext>, ContextDeleter>;
using ProfilePtr = std::unique_ptr<void, ProfileDeleter>;
using CurvePtr = std::unique_ptr<cmsToneCurve, CurveDeleter>;
using MluPtr = std::unique_ptr<cmsMLU, MluDeleter>;

// A context whose errors go to *firstError (only the first one is kept).
inline ContextPtr ContextKeepingFirstError(QString* firstError)
{
    ContextPtr context(cmsCreateContext(nullptr, firstError));
    // Without a context the handler would become the global one.
    if (context) {
        cmsSetLogErrorHandlerTHR(context.get(), [](cmsContext c, cmsUInt32Number, const char* text) {
            auto* first = static_cast<QString*>(cmsGetContextUserData(c));
            if (first->isEmpty())
                *first = QString::fromUtf8(text);
        });
    }
    return context;
}

} // namespace lcms
