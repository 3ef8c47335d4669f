// Record > Details: everything the program knows of one record, from its
// own bytes read whole (the stored header and the expanded stream, the
// chunks behind the samples too), on a page of text.
#pragma once

#include <QString>

#include "recording/record_reading.h"

class QWidget;

namespace sbx {
class RecordHeader;
}

namespace sbx::ui {

// The page: the record's fields, its layout, every chunk with its offset
// and size, the titles, key words and comments, the broadcast extension,
// the iXML notes and the markers.
QString record_details_text(const RecordHeader& record, const recording::RecordReading& reading);

// RECORD_DETAILS showing text, until Close, Enter or Escape.
void run_record_details(QWidget* owner, QWidget* client, const QString& text);

}  // namespace sbx::ui
