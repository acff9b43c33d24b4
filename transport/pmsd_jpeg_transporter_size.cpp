// Profiles and fitted sizes of the JPEG variants (see transport/pmsd_jpeg_transporter.h).
#include "transport/pmsd_jpeg_transporter.h"

// Derives two values for a JPEG variant from its dimensions: a DLNA profile string and a size
// scaled into a box. The profile limits are tested from smallest to largest, so the first that
// holds both sides wins: 800x400 is too wide for 640x480 and gets JPEG_MED. Neither function keeps
// state.
const char *pmsd_jpeg_transporter_profile_by_size(uint32_t width, uint32_t height,
                                                  pu_bool allow_tn) {
    if (allow_tn && width <= 160 && height <= 160) return "DLNA.ORG_PN=JPEG_TN";
    if (width <= 640 && height <= 480) return "DLNA.ORG_PN=JPEG_SM";
    if (width <= 1024 && height <= 768) return "DLNA.ORG_PN=JPEG_MED";
    if (width <= 4096 && height <= 4096) return "DLNA.ORG_PN=JPEG_LRG";
    return nullptr;
}

pu_bool pmsd_jpeg_transporter_fit_size(uint32_t width, uint32_t height, uint32_t box_width,
                                       uint32_t box_height, uint32_t *fitted_width,
                                       uint32_t *fitted_height) {
    if (width == 0 || height == 0 || box_width == 0 || box_height == 0) return false;
    // Scales are in ten-thousandths and the smaller one wins: 1000x3000 in 160x160 gives 1600 and
    // 533, hence 53x160.
    const uint64_t sw = uint64_t{box_width} * 10000 / width;
    const uint64_t sh = uint64_t{box_height} * 10000 / height;
    const uint64_t s = sw < sh ? sw : sh;
    uint64_t w = (uint64_t{width} * s + 5000) / 10000;
    uint64_t h = (uint64_t{height} * s + 5000) / 10000;
    if (w == 0) w = 1;
    if (h == 0) h = 1;
    // s is at most box x 10000 / side, so a rounded side never exceeds its box.
    *fitted_width = static_cast<uint32_t>(w);
    *fitted_height = static_cast<uint32_t>(h);
    return true;
}
