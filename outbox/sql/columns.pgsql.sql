-- Columns that older databases lack, appended NULL-able without a default.

-- @ Outbox_Low_Auto.ResultCode
ALTER TABLE Outbox_Low_Auto ADD COLUMN IF NOT EXISTS ResultCode int NULL

-- @ Outbox_Low_Auto.DeliveyCode
ALTER TABLE Outbox_Low_Auto ADD COLUMN IF NOT EXISTS DeliveyCode int NULL

-- @ Outbox_Low_Auto.IsNotValid
ALTER TABLE Outbox_Low_Auto ADD COLUMN IF NOT EXISTS IsNotValid smallint NULL

-- @ Outbox_Low_Auto.SmsID
ALTER TABLE Outbox_Low_Auto ADD COLUMN IF NOT EXISTS SmsID int NULL

-- @ Outbox_Normal_Auto.ResultCode
ALTER TABLE Outbox_Normal_Auto ADD COLUMN IF NOT EXISTS ResultCode int NULL

-- @ Outbox_Normal_Auto.DeliveyCode
ALTER TABLE Outbox_Normal_Auto ADD COLUMN IF NOT EXISTS DeliveyCode int NULL

-- @ Outbox_Normal_Auto.IsNotValid
ALTER TABLE Outbox_Normal_Auto ADD COLUMN IF NOT EXISTS IsNotValid smallint NULL

-- @ Outbox_Normal_Auto.SmsID
ALTER TABLE Outbox_Normal_Auto ADD COLUMN IF NOT EXISTS SmsID int NULL

-- @ Outbox_High_Auto.ResultCode
ALTER TABLE Outbox_High_Auto ADD COLUMN IF NOT EXISTS ResultCode int NULL

-- @ Outbox_High_Auto.DeliveyCode
ALTER TABLE Outbox_High_Auto ADD COLUMN IF NOT EXISTS DeliveyCode int NULL

-- @ Outbox_High_Auto.IsNotValid
ALTER TABLE Outbox_High_Auto ADD COLUMN IF NOT EXISTS IsNotValid smallint NULL

-- @ Outbox_High_Auto.SmsID
ALTER TABLE Outbox_High_Auto ADD COLUMN IF NOT EXISTS SmsID int NULL

-- @ Sent_Item.ServiceLine
ALTER TABLE Sent_Item ADD COLUMN IF NOT EXISTS ServiceLine int NULL

-- @ Sent_Item.ResultCode
ALTER TABLE Sent_Item ADD COLUMN IF NOT EXISTS ResultCode int NULL

-- @ Sent_Item.DeliveyCode
ALTER TABLE Sent_Item ADD COLUMN IF NOT EXISTS DeliveyCode int NULL

-- @ Sent_Item.IsNotValid
ALTER TABLE Sent_Item ADD COLUMN IF NOT EXISTS IsNotValid smallint NULL

-- @ Sent_Item.SmsID
ALTER TABLE Sent_Item ADD COLUMN IF NOT EXISTS SmsID int NULL
