#pragma once

// The protocol choice: automatic, UDP, TCP. The list fills 10 ms after the page opens, with the
// texts of the language of that moment; a tap stores the whole entry in the node controller.

#include <QWidget>

#include <memory>
#include <vector>

#include "common/timer_source.h"
#include "model/json_read.h"

namespace veltra {

class ChoiceRow;
class PageTitleBar;

class ProtocolPage : public QWidget {
  Q_OBJECT

 public:
  explicit ProtocolPage(QWidget* parent = nullptr);
  ~ProtocolPage() override;

  // The three entries {"type", "title", "desc", "subTitle"} in the current language.
  static std::vector<Json> buildEntries();

  const std::vector<Json>& entries() const { return entries_; }
  const std::vector<ChoiceRow*>& rows() const { return rows_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void fill();
  void applyTexts();
  void refreshMarks();

  PageTitleBar* titleBar_;
  QWidget* list_;
  std::vector<Json> entries_;
  std::vector<ChoiceRow*> rows_;
  std::unique_ptr<Timer> delay_;
};

}  // namespace veltra
