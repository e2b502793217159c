-- The twelve tables for PostgreSQL, each outbox table followed by the step that adds
-- RowID to an older one (the server numbers the rows it already holds). Names are
-- unquoted, so they fold to lower case and other software's statements written for SQL
-- Server find them as they spell them. Types keep those statements working too: bit is
-- smallint (IsNotValid = 1 compares numbers), nvarchar is varchar in a UTF-8 database,
-- binary is bytea, datetime is timestamp(3), an identity is GENERATED ALWAYS. An outbox
-- table's RowID is indexed, although the server's outbox tables have none: the
-- dispatcher reaches rows only by it, and without the index every row's update and move
-- would read the whole table.

-- @ Error_Message
CREATE TABLE IF NOT EXISTS Error_Message (
  ID int GENERATED ALWAYS AS IDENTITY,
  Error_Number int NULL,
  Message text NULL,
  DateTime varchar(50) NULL,
  CONSTRAINT PK_Error_Message PRIMARY KEY (ID)
)

-- @ Gsm_Port_Setting
CREATE TABLE IF NOT EXISTS Gsm_Port_Setting (
  ID int NOT NULL,
  PortNumber int NULL,
  AutoOpen int NULL,
  BaudRate int NULL,
  SMS_Count int NULL,
  Delay_Time varchar(8) NULL,
  Start_Delay_Time varchar(50) NULL,
  Modem_Model int NULL,
  CONSTRAINT PK_Gsm_Port_Setting PRIMARY KEY (ID)
)

-- @ Inbox
CREATE TABLE IF NOT EXISTS Inbox (
  ID int NOT NULL,
  Mobile_Number varchar(50) NULL,
  Receive_Date varchar(50) NULL,
  Message_Text varchar(200) NULL,
  Sent int NULL,
  CONSTRAINT PK_SMS_Inbox PRIMARY KEY (ID)
)

-- @ Outbox_High_Auto
CREATE TABLE IF NOT EXISTS Outbox_High_Auto (
  ID int NOT NULL,
  CustomerID varchar(20) NULL,
  Mobile_Number varchar(50) NULL,
  Message varchar(200) NULL,
  Send_Number_Try int NULL,
  Auto_Send int NULL,
  ServiceLine int NULL,
  ResultCode int NULL,
  DeliveyCode int NULL,
  IsNotValid smallint NULL,
  SmsID int NULL,
  RowID int GENERATED ALWAYS AS IDENTITY
)

-- @ Outbox_High_Auto.RowID
ALTER TABLE Outbox_High_Auto ADD COLUMN IF NOT EXISTS RowID int GENERATED ALWAYS AS IDENTITY

-- @ Outbox_High_Auto.IX_RowID
CREATE UNIQUE INDEX IF NOT EXISTS IX_Outbox_High_Auto_RowID ON Outbox_High_Auto (RowID)

-- @ Outbox_Low_Auto
CREATE TABLE IF NOT EXISTS Outbox_Low_Auto (
  ID int NOT NULL,
  CustomerID varchar(20) NULL,
  Mobile_Number varchar(50) NULL,
  Message varchar(200) NULL,
  Send_Number_Try int NULL,
  Auto_Send int NULL,
  ServiceLine int NULL,
  ResultCode int NULL,
  DeliveyCode int NULL,
  IsNotValid smallint NULL,
  SmsID int NULL,
  RowID int GENERATED ALWAYS AS IDENTITY
)

-- @ Outbox_Low_Auto.RowID
ALTER TABLE Outbox_Low_Auto ADD COLUMN IF NOT EXISTS RowID int GENERATED ALWAYS AS IDENTITY

-- @ Outbox_Low_Auto.IX_RowID
CREATE UNIQUE INDEX IF NOT EXISTS IX_Outbox_Low_Auto_RowID ON Outbox_Low_Auto (RowID)

-- @ Outbox_Normal_Auto
CREATE TABLE IF NOT EXISTS Outbox_Normal_Auto (
  ID int NOT NULL,
  CustomerID varchar(20) NULL,
  Mobile_Number varchar(50) NULL,
  Message varchar(200) NULL,
  Send_Number_Try int NULL,
  Auto_Send int NULL,
  ServiceLine int NULL,
  ResultCode int NULL,
  DeliveyCode int NULL,
  IsNotValid smallint NULL,
  SmsID int NULL,
  RowID int GENERATED ALWAYS AS IDENTITY
)

-- @ Outbox_Normal_Auto.RowID
ALTER TABLE Outbox_Normal_Auto ADD COLUMN IF NOT EXISTS RowID int GENERATED ALWAYS AS IDENTITY

-- @ Outbox_Normal_Auto.IX_RowID
CREATE UNIQUE INDEX IF NOT EXISTS IX_Outbox_Normal_Auto_RowID ON Outbox_Normal_Auto (RowID)

-- @ Panel_Setting
CREATE TABLE IF NOT EXISTS Panel_Setting (
  ID int NOT NULL,
  UserName varchar(100) NULL,
  Password bytea NULL,
  SenderNo varchar(50) NULL,
  SenderNo2 varchar(50) NULL,
  ReceiverNo varchar(50) NULL,
  Receive int NULL,
  CONSTRAINT PK_Panel_Setting PRIMARY KEY (ID)
)

-- @ Sent_Item
CREATE TABLE IF NOT EXISTS Sent_Item (
  ID int NOT NULL,
  CustomerID varchar(20) NULL,
  Mobile_Number varchar(50) NULL,
  Message varchar(200) NULL,
  Sent_Number_Try int NULL,
  Send_Status int NULL,
  Sms_Index int NULL,
  Send_Date varchar(50) NULL,
  Delivery_Status int NULL,
  Delivery_Date varchar(50) NULL,
  Auto_Send int NULL,
  ServiceLine int NULL,
  ResultCode int NULL,
  DeliveyCode int NULL,
  SmsID int NULL,
  CONSTRAINT PK_SMS_Group_Sent PRIMARY KEY (ID)
)

-- @ SimCard_Details
CREATE TABLE IF NOT EXISTS SimCard_Details (
  ID int NOT NULL,
  OperatorName int NULL,
  OperatorType int NULL,
  Delivery_Report int NULL,
  CONSTRAINT PK_SimCard_Details PRIMARY KEY (ID)
)

-- @ SMS_Messages
CREATE TABLE IF NOT EXISTS SMS_Messages (
  MessageID int NOT NULL,
  Language int NULL,
  Text varchar(100) NULL,
  DateTime varchar(50) NULL,
  CONSTRAINT PK_Messages PRIMARY KEY (MessageID)
)

-- @ SMS_Reports
CREATE TABLE IF NOT EXISTS SMS_Reports (
  ID int NOT NULL,
  CustomerID int NULL,
  Status_STP int NULL,
  Status_STV1 int NULL,
  Status_STV2 int NULL,
  Status_STV3 int NULL,
  Status_STV4 int NULL,
  STP_DateTime timestamp(3) NULL,
  STV1_DateTime timestamp(3) NULL,
  STV2_DateTime timestamp(3) NULL,
  STV3_DateTime timestamp(3) NULL,
  STV4_DateTime timestamp(3) NULL,
  CONSTRAINT PK_SMS_Reports PRIMARY KEY (ID)
)

-- @ SMS_Settings_Tirel
CREATE TABLE IF NOT EXISTS SMS_Settings_Tirel (
  ID int NOT NULL,
  Type int NULL,
  Value varchar(200) NULL,
  CONSTRAINT PK_SMS_Settings_Tirel PRIMARY KEY (ID)
)
