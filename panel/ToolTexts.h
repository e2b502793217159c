// The captions and messages of the panel's tool windows (today's service log, the report
// of sent messages). The delivery states themselves come from TSMSUtil's texts.
#pragma once

namespace kavar::panel::tooltexts {

// ---- today's service log
inline constexpr char kLogCaption[] = "پیام‌های امروز سرویس پیامک";
inline constexpr char kLogSearch[] = "جستجو:";
inline constexpr char kLogErrorsOnly[] = "فقط خطاها";
inline constexpr char kLogFollow[] = "دنبال کردن پیام‌های تازه";
inline constexpr char kLogMissing[] = "سرویس پیامک امروز هنوز پیامی ثبت نکرده است.";
inline constexpr char kLogUnreadable[] =
    "فایل پیام‌های سرویس خوانده نشد: ";
inline constexpr char kLogLines[] = "%1 سطر";
inline constexpr char kLogLinesOf[] = "%1 سطر از %2 سطر";
inline constexpr char kLogNoMatch[] = "سطری با این شرط پیدا نشد.";
inline constexpr char kLogBadBytes[] =
    "بعضی بایت‌های این فایل در کدپیج %1 تعریف نشده‌اند و با نشانه � نمایش داده "
    "می‌شوند.";

// ---- the report of sent messages
inline constexpr char kReportCaption[] = "گزارش پیامک‌های ارسالی";
inline constexpr char kReportFrom[] = "از تاریخ";
inline constexpr char kReportTo[] = "تا تاریخ";
inline constexpr char kReportNumber[] = "شماره گیرنده";
inline constexpr char kReportDelivery[] = "وضعیت تحویل";
inline constexpr char kReportAllStates[] = "همه";
inline constexpr char kReportNoState[] = "بدون گزارش تحویل";
inline constexpr char kReportOtherState[] = "کد ناشناخته %1";
inline constexpr char kReportShow[] = "نمایش";
inline constexpr char kReportExport[] = "ذخیره در فایل CSV";
inline constexpr char kReportCount[] = "تعداد";
inline constexpr char kReportChartTitle[] = "پیامک‌های ارسالی در هر روز";
inline constexpr char kReportChartSet[] = "پیامک";
inline constexpr char kReportTotal[] = "جمع: %1 پیامک";
inline constexpr char kReportFirst[] = "ابتدا";
inline constexpr char kReportPrev[] = "قبلی";
inline constexpr char kReportNext[] = "بعدی";
inline constexpr char kReportLast[] = "انتها";
inline constexpr char kReportPage[] = "پیامک %1 تا %2 از %3";
inline constexpr char kReportEmpty[] = "پیامکی با این شرط‌ها پیدا نشد.";
inline constexpr char kReportReading[] = "در حال خواندن از بانک اطلاعاتی…";
inline constexpr char kReportDbError[] = "بانک اطلاعاتی پاسخ نداد: ";
inline constexpr char kReportEndBeforeStart[] = "تاریخ پایان پیش از تاریخ آغاز است.";
inline constexpr char kReportBadNumber[] =
    "شماره گیرنده فقط می‌تواند رقم داشته باشد.";
inline constexpr char kReportUndated[] =
    "%1 پیامک تاریخ ارسال خوانا ندارند و در بازهٔ تاریخ شمرده "
    "نشده‌اند.";
inline constexpr char kReportSaveCaption[] = "ذخیره پیامک‌های گزارش";
inline constexpr char kReportSaveFilter[] = "فایل CSV (*.csv)";
inline constexpr char kReportSaving[] = "در حال ذخیره در فایل…";
inline constexpr char kReportSaved[] = "%1 پیامک در فایل %2 ذخیره شد.";
inline constexpr char kReportSaveFailed[] = "فایل %1 ذخیره نشد: %2";

// Column captions of the messages table and of the file it is saved to.
inline constexpr char kColId[] = "شناسه";
inline constexpr char kColCustomer[] = "کد مشتری";
inline constexpr char kColNumber[] = "شماره گیرنده";
inline constexpr char kColMessage[] = "متن پیامک";
inline constexpr char kColSendDate[] = "تاریخ ارسال";
inline constexpr char kColTries[] = "تعداد تلاش";
inline constexpr char kColDeliveryCode[] = "کد وضعیت تحویل";
inline constexpr char kColDelivery[] = "وضعیت تحویل";
inline constexpr char kColDeliveryDate[] = "زمان تحویل";

}  // namespace kavar::panel::tooltexts
