// Application start: the program's life is the life of its main window.
#pragma once

#include <QApplication>
#include <memory>

#include "window_launch.h"

// Takes the settings kept under the program's old organisation name into the settings folder,
// once: only while the folder holds none. The old file stays as it was.
void MoveOldSettings();

// Reads the window program's arguments (the program's name first).
WindowLaunch ParseWindowArguments(const QStringList& arguments);

class CPixtrimApp {
 public:
  CPixtrimApp(int argc, char** argv);
  ~CPixtrimApp();

  // Names the application, gives every window the dialog font and the icon, and moves the
  // old settings over. Also used by the tests, which bring their own QApplication.
  static void ConfigureApplication();

  // Runs the main window modally and returns when it closes; always false, as the program
  // ends with the window.
  bool InitInstance();

 private:
  int argc_;  // QApplication keeps a reference to it
  std::unique_ptr<QApplication> application_;
};

// The window program's entry; returns the exit status.
int RunWindow(int argc, char** argv);
