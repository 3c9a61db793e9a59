// What the window is opened with: settings named on the command line (the others are the
// window's own) and files it treats as a drop once it shows.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "shrink/shrink.h"

struct WindowLaunch {
  std::optional<QString> sizeText;
  std::optional<StorageChoice> storage;
  std::optional<QString> toExtension;  // the copies' format, by its extension
  QStringList files;
};
