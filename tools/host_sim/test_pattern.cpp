// Drawing the test picture.
#include "host_sim/test_pattern.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;

// 5 x 7 glyphs, one byte per row, the high five bits of each used.
struct Glyph {
    char c;
    uint8_t rows[kGlyphHeight];
};

// Covers just the characters of the band's text. In a row the highest bit is the left pixel: 0x70
// is 01110000, which lights columns 1 to 3 of 0 to 4.
constexpr Glyph kFont[] = {
    {'0', {0x70, 0x88, 0x98, 0xA8, 0xC8, 0x88, 0x70}},
    {'1', {0x20, 0x60, 0x20, 0x20, 0x20, 0x20, 0x70}},
    {'2', {0x70, 0x88, 0x08, 0x10, 0x20, 0x40, 0xF8}},
    {'3', {0xF8, 0x10, 0x20, 0x10, 0x08, 0x88, 0x70}},
    {'4', {0x10, 0x30, 0x50, 0x90, 0xF8, 0x10, 0x10}},
    {'5', {0xF8, 0x80, 0xF0, 0x08, 0x08, 0x88, 0x70}},
    {'6', {0x30, 0x40, 0x80, 0xF0, 0x88, 0x88, 0x70}},
    {'7', {0xF8, 0x08, 0x10, 0x20, 0x40, 0x40, 0x40}},
    {'8', {0x70, 0x88, 0x88, 0x70, 0x88, 0x88, 0x70}},
    {'9', {0x70, 0x88, 0x88, 0x78, 0x08, 0x10, 0x60}},
    {'C', {0x70, 0x88, 0x80, 0x80, 0x80, 0x88, 0x70}},
    {'H', {0x88, 0x88, 0x88, 0xF8, 0x88, 0x88, 0x88}},
    {':', {0x00, 0x60, 0x60, 0x00, 0x60, 0x60, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0x60}},
};

// A character outside the table, such as the space after the channel number, gives null, which
// DrawText must check.
const uint8_t* GlyphRows(char c) {
    for (const auto& glyph : kFont) {
        if (glyph.c == c) return glyph.rows;
    }
    return nullptr;  // blank
}

// Clips to the image, so a rectangle may hang over an edge. Chroma is set to neutral 128, which
// turns the area grey whatever the channel's tint.
void FillRect(const PlanarImage& image, int x0, int y0, int w, int h, uint8_t luma) {
    const int x1 = std::min(image.width, x0 + w), y1 = std::min(image.height, y0 + h);
    for (int y = std::max(0, y0); y < y1; ++y) {
        std::fill(image.plane[0] + y * image.stride[0] + std::max(0, x0),
                  image.plane[0] + y * image.stride[0] + x1, luma);
    }
    // Chroma coordinates are the luma ones halved and rounded down: x from 3 to 4 covers chroma
    // column 1, while x from 2 to 3 covers none.
    for (int y = std::max(0, y0) / 2; y < y1 / 2; ++y) {
        for (int p = 1; p < 3; ++p) {
            std::fill(image.plane[p] + y * image.stride[p] + std::max(0, x0) / 2,
                      image.plane[p] + y * image.stride[p] + x1 / 2, uint8_t{128});
        }
    }
}

// x and y are the top left corner of the first glyph. Each glyph pixel becomes a square of scale
// by scale.
void DrawText(const PlanarImage& image, int x, int y, int scale, const std::string& text) {
    for (char c : text) {
        const uint8_t* rows = GlyphRows(c);
        for (int row = 0; rows != nullptr && row < kGlyphHeight; ++row) {
            for (int col = 0; col < kGlyphWidth; ++col) {
                if (rows[row] & (0x80 >> col)) {
                    FillRect(image, x + col * scale, y + row * scale, scale, scale, 235);
                }
            }
        }
        // Advances for blanks too. The extra column is the gap between glyphs: at scale 5 a
        // character takes 30 pixels.
        x += (kGlyphWidth + 1) * scale;
    }
}

// Bounces a position between 0 and span.
int Bounce(uint32_t step, int span) {
    // A box as large as the image leaves no room to move, and a zero period would divide by zero
    // below.
    if (span <= 0) return 0;
    const int period = 2 * span;
    const int at = static_cast<int>(step % static_cast<uint32_t>(period));
    // Rises to span, then runs back: with span 100 the period is 200, so step 70 gives 70 and step
    // 130 also gives 70.
    return at <= span ? at : period - at;
}

}  // namespace

std::string ClockText() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Milliseconds within the second, cut to hundredths: 567 gives 56.
    const auto hundredths =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000 / 10;
    std::tm local{};
#ifdef _WIN32
    // The two systems take these arguments in opposite order.
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[16];
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%02d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(hundredths));
    return text;
}

// Later layers cover earlier ones: gradient, tint, box, band, then text. The band comes after the
// box so that the clock stays readable when the box passes low.
void DrawTestPattern(const PlanarImage& image, int channel, uint32_t frameNumber,
                     const std::string& clock) {
    const int w = image.width, h = image.height;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = image.plane[0] + y * image.stride[0];
        for (int x = 0; x < w; ++x) {
            // The mask keeps luma within 32 to 159. The frame term moves the diagonal stripes two
            // pixels to the left per picture.
            row[x] = static_cast<uint8_t>(32 + ((x + y + 2 * static_cast<int>(frameNumber)) & 127));
        }
    }
    // Each channel its own tint, so channels differ at a glance.
    const uint8_t u = static_cast<uint8_t>(64 + (channel * 53) % 128);
    // Channel 1 gets u 117 and v 95. The odd factors give 128 consecutive channels distinct values
    // before the pattern repeats.
    const uint8_t v = static_cast<uint8_t>(192 - (channel * 97) % 128);
    for (int y = 0; y < h / 2; ++y) {
        std::fill(image.plane[1] + y * image.stride[1],
                  image.plane[1] + y * image.stride[1] + w / 2, u);
        std::fill(image.plane[2] + y * image.stride[2],
                  image.plane[2] + y * image.stride[2] + w / 2, v);
    }
    const int box = std::max(8, h / 6);
    // Different speeds across and down keep the box from simply retracing one diagonal.
    FillRect(image, Bounce(frameNumber * 3, w - box), Bounce(frameNumber * 2, h - box), box, box,
             220);

    // With a one-digit channel the text has 15 characters, 90 units wide at 6 each, so it fits the
    // 120 units. A width of 640 gives scale 5.
    const int scale = std::max(1, w / 120);
    const std::string text = "CH" + std::to_string(channel) + " " + clock;
    // Seven glyph rows plus one unit of margin above and below.
    const int bandHeight = (kGlyphHeight + 2) * scale;
    FillRect(image, 0, h - bandHeight, w, bandHeight, 16);
    DrawText(image, scale, h - bandHeight + scale, scale, text);
}
