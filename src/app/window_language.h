// The window's language. Its texts are written in Chinese: under a Chinese locale they are
// shown as written; under any other the translation of that language is loaded when there is
// one (a .ts file in src/app/translations/), English otherwise. Qt's own texts (standard
// buttons, the file dialog) follow the same language from Qt's translations.
#pragma once

#include <QLocale>
#include <QTranslator>

class CWindowLanguage {
 public:
  // Installs the translators for `locale` on the application; they are removed again when
  // this object goes.
  explicit CWindowLanguage(const QLocale& locale);
  ~CWindowLanguage();
  CWindowLanguage(const CWindowLanguage&) = delete;
  CWindowLanguage& operator=(const CWindowLanguage&) = delete;

  // The language the window's own texts are shown in ("zh_CN" for the texts as written).
  QString Shown() const { return shown_; }

 private:
  QTranslator program_;
  QTranslator qt_;
  QString shown_;
};
