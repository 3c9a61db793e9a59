/*
 * Maps orientation values to flips, mirrorings and quarter turns, then exchanges the resolutions
 * for the quarter turns.
 */
#include "codecs/io/orientation.h"

void TurnUpright(Picture& picture, int32_t orientation) {
  switch (orientation) {
    case 2: picture.MirrorColumns(); break;
    // In the two-step cases && skips the mirroring when the first step fails.
    case 3: picture.FlipRows() && picture.MirrorColumns(); break;
    case 4: picture.FlipRows(); break;
    case 5: picture.TurnRight() && picture.MirrorColumns(); break;
    case 6: picture.TurnRight(); break;
    case 7: picture.TurnLeft() && picture.MirrorColumns(); break;
    case 8: picture.TurnLeft(); break;
    default: break;
  }
  TurnResolution(picture, orientation);
}

void TurnResolution(Picture& picture, int32_t orientation) {
  if (orientation < 5 || orientation > 8) return;
  // Kept aside because the next call overwrites it.
  const int32_t dpiX = picture.DpiX();
  picture.SetDpiX(picture.DpiY());
  picture.SetDpiY(dpiX);
}
