// A moving test picture in I420: a drifting gradient, a bouncing box, and a
// text band with the channel number and the wall clock, so a snapshot shows
// which channel it came from and when.
#pragma once

#include <cstdint>
#include <string>

struct PlanarImage {
    uint8_t* plane[3];  // Y, U, V; U and V at half width and height
    int stride[3];
    int width;
    int height;
};

// The clock as the band shows it: hours to hundredths, local time.
std::string ClockText();

void DrawTestPattern(const PlanarImage& image, int channel, uint32_t frameNumber,
                     const std::string& clock);
