-- The same twelve tables for the embedded database, complete with their late columns.
-- The declared types keep the server's names (SQLite takes a column's affinity from
-- them). An identity is an AUTOINCREMENT rowid, which, like the server's identity, never
-- hands out a number twice; the outbox tables' RowID is one although the server's
-- outbox tables have no key, since the dispatcher reaches rows only by it. Other keys
-- are plain int keys, so a NULL is refused rather than numbered, in WITHOUT ROWID tables:
-- the rows live in the key's own tree, like the server's clustered keys, and a move into
-- Sent_Item writes one tree instead of a table and an index. The installer creates a
-- table only when it is missing, so a view or an index of the same name is a conflict.

-- @ Error_Message
CREATE TABLE [Error_Message] (
  [ID] INTEGER NOT NULL CONSTRAINT [PK_Error_Message] PRIMARY KEY AUTOINCREMENT,
  [Error_Number] int NULL,
  [Message] text NULL,
  [DateTime] varchar(50) NULL
)

-- @ Gsm_Port_Setting
CREATE TABLE [Gsm_Port_Setting] (
  [ID] int NOT NULL,
  [PortNumber] int NULL,
  [AutoOpen] int NULL,
  [BaudRate] int NULL,
  [SMS_Count] int NULL,
  [Delay_Time] varchar(8) NULL,
  [Start_Delay_Time] varchar(50) NULL,
  [Modem_Model] int NULL,
  CONSTRAINT [PK_Gsm_Port_Setting] PRIMARY KEY ([ID])
) WITHOUT ROWID

-- @ Inbox
CREATE TABLE [Inbox] (
  [ID] int NOT NULL,
  [Mobile_Number] varchar(50) NULL,
  [Receive_Date] varchar(50) NULL,
  [Message_Text] nvarchar(200) NULL,
  [Sent] int NULL,
  CONSTRAINT [PK_SMS_Inbox] PRIMARY KEY ([ID])
) WITHOUT ROWID

-- @ Outbox_High_Auto
CREATE TABLE [Outbox_High_Auto] (
  [ID] int NOT NULL,
  [CustomerID] varchar(20) NULL,
  [Mobile_Number] varchar(50) NULL,
  [Message] varchar(200) NULL,
  [Send_Number_Try] int NULL CONSTRAINT [DF_Outbox_High_Auto_Send_Number_Try] DEFAULT 0,
  [Auto_Send] int NULL CONSTRAINT [DF_Outbox_High_Auto_Auto_Send] DEFAULT 1,
  [ServiceLine] int NULL CONSTRAINT [DF_Outbox_High_Auto_ServiceLine] DEFAULT 1,
  [ResultCode] int NULL,
  [DeliveyCode] int NULL,
  [IsNotValid] bit NULL,
  [SmsID] int NULL,
  [RowID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT
)

-- @ Outbox_Low_Auto
CREATE TABLE [Outbox_Low_Auto] (
  [ID] int NOT NULL,
  [CustomerID] varchar(20) NULL,
  [Mobile_Number] varchar(50) NULL,
  [Message] varchar(200) NULL,
  [Send_Number_Try] int NULL CONSTRAINT [DF_Outbox_Low_Auto_Send_Number_Try] DEFAULT 0,
  [Auto_Send] int NULL CONSTRAINT [DF_Outbox_Low_Auto_Auto_Send] DEFAULT 1,
  [ServiceLine] int NULL CONSTRAINT [DF_Outbox_Low_Auto_ServiceLine] DEFAULT 1,
  [ResultCode] int NULL,
  [DeliveyCode] int NULL,
  [IsNotValid] bit NULL,
  [SmsID] int NULL,
  [RowID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT
)

-- @ Outbox_Normal_Auto
CREATE TABLE [Outbox_Normal_Auto] (
  [ID] int NOT NULL,
  [CustomerID] varchar(20) NULL,
  [Mobile_Number] varchar(50) NULL,
  [Message] varchar(200) NULL,
  [Send_Number_Try] int NULL CONSTRAINT [DF_Outbox_Normal_Auto_Send_Number_Try] DEFAULT 0,
  [Auto_Send] int NULL CONSTRAINT [DF_Outbox_Normal_Auto_Auto_Send] DEFAULT 1,
  [ServiceLine] int NULL CONSTRAINT [DF_Outbox_Normal_Auto_ServiceLine] DEFAULT 1,
  [ResultCode] int NULL,
  [DeliveyCode] int NULL,
  [IsNotValid] bit NULL,
  [SmsID] int NULL,
  [RowID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT
)

-- @ Panel_Setting
CREATE TABLE [Panel_Setting] (
  [ID] int NOT NULL,
  [UserName] varchar(100) NULL,
  [Password] binary(500) NULL,
  [SenderNo] varchar(50) NULL,
  [SenderNo2] varchar(50) NULL,
  [ReceiverNo] varchar(50) NULL,
  [Receive] int NULL,
  CONSTRAINT [PK_Panel_Setting] PRIMARY KEY ([ID])
) WITHOUT ROWID

-- @ Sent_Item
CREATE TABLE [Sent_Item] (
  [ID] int NOT NULL,
  [CustomerID] varchar(20) NULL,
  [Mobile_Number] varchar(50) NULL,
  [Message] varchar(200) NULL,
  [Sent_Number_Try] int NULL,
  [Send_Status] int NULL,
  [Sms_Index] int NULL,
  [Send_Date] varchar(50) NULL,
  [Delivery_Status] int NULL,
  [Delivery_Date] varchar(50) NULL,
  [Auto_Send] int NULL,
  [ServiceLine] int NULL,
  [ResultCode] int NULL,
  [DeliveyCode] int NULL,
  [SmsID] int NULL,
  [IsNotValid] bit NULL,
  CONSTRAINT [PK_SMS_Group_Sent] PRIMARY KEY ([ID])
) WITHOUT ROWID

-- @ SimCard_Details
CREATE TABLE [SimCard_Details] (
  [ID] int NOT NULL,
  [OperatorName] int NULL,
  [OperatorType] int NULL,
  [Delivery_Report] int NULL,
  CONSTRAINT [PK_SimCard_Details] PRIMARY KEY ([ID])
) WITHOUT ROWID

-- @ SMS_Messages
CREATE TABLE [SMS_Messages] (
  [MessageID] int NOT NULL,
  [Language] int NULL,
  [Text] varchar(100) NULL,
  [DateTime] varchar(50) NULL,
  CONSTRAINT [PK_Messages] PRIMARY KEY ([MessageID])
) WITHOUT ROWID

-- @ SMS_Reports
CREATE TABLE [SMS_Reports] (
  [ID] int NOT NULL,
  [CustomerID] int NULL,
  [Status_STP] int NULL,
  [Status_STV1] int NULL,
  [Status_STV2] int NULL,
  [Status_STV3] int NULL,
  [Status_STV4] int NULL,
  [STP_DateTime] datetime NULL,
  [STV1_DateTime] datetime NULL,
  [STV2_DateTime] datetime NULL,
  [STV3_DateTime] datetime NULL,
  [STV4_DateTime] datetime NULL,
  CONSTRAINT [PK_SMS_Reports] PRIMARY KEY ([ID])
) WITHOUT ROWID

-- @ SMS_Settings_Tirel
CREATE TABLE [SMS_Settings_Tirel] (
  [ID] int NOT NULL,
  [Type] int NULL,
  [Value] nvarchar(200) NULL,
  CONSTRAINT [PK_SMS_Settings_Tirel] PRIMARY KEY ([ID])
) WITHOUT ROWID
