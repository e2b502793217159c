-- Columns that older databases lack, appended NULL-able without a default. Every line
-- break below is sent as a single CR; the tab before NULL is part of the text.

-- @ Outbox_Low_Auto.ResultCode
IF COL_LENGTH('Outbox_Low_Auto', 'ResultCode') IS NULL
ALTER TABLE Outbox_Low_Auto  ADD ResultCode INT	NULL

-- @ Outbox_Low_Auto.DeliveyCode
IF COL_LENGTH('Outbox_Low_Auto', 'DeliveyCode') IS NULL
ALTER TABLE Outbox_Low_Auto  ADD DeliveyCode INT	NULL

-- @ Outbox_Low_Auto.IsNotValid
IF COL_LENGTH('Outbox_Low_Auto', 'IsNotValid') IS NULL
ALTER TABLE Outbox_Low_Auto  ADD IsNotValid BIT	NULL

-- @ Outbox_Low_Auto.SmsID
IF COL_LENGTH('Outbox_Low_Auto', 'SmsID') IS NULL
ALTER TABLE Outbox_Low_Auto  ADD SmsID INT	NULL

-- @ Outbox_Normal_Auto.ResultCode
IF COL_LENGTH('Outbox_Normal_Auto', 'ResultCode') IS NULL
ALTER TABLE Outbox_Normal_Auto  ADD ResultCode INT	NULL

-- @ Outbox_Normal_Auto.DeliveyCode
IF COL_LENGTH('Outbox_Normal_Auto', 'DeliveyCode') IS NULL
ALTER TABLE Outbox_Normal_Auto  ADD DeliveyCode INT	NULL

-- @ Outbox_Normal_Auto.IsNotValid
IF COL_LENGTH('Outbox_Normal_Auto', 'IsNotValid') IS NULL
ALTER TABLE Outbox_Normal_Auto  ADD IsNotValid BIT	NULL

-- @ Outbox_Normal_Auto.SmsID
IF COL_LENGTH('Outbox_Normal_Auto', 'SmsID') IS NULL
ALTER TABLE Outbox_Normal_Auto  ADD SmsID INT	NULL

-- @ Outbox_High_Auto.ResultCode
IF COL_LENGTH('Outbox_High_Auto', 'ResultCode') IS NULL
ALTER TABLE Outbox_High_Auto  ADD ResultCode INT	NULL

-- @ Outbox_High_Auto.DeliveyCode
IF COL_LENGTH('Outbox_High_Auto', 'DeliveyCode') IS NULL
ALTER TABLE Outbox_High_Auto  ADD DeliveyCode INT	NULL

-- @ Outbox_High_Auto.IsNotValid
IF COL_LENGTH('Outbox_High_Auto', 'IsNotValid') IS NULL
ALTER TABLE Outbox_High_Auto  ADD IsNotValid BIT	NULL

-- @ Outbox_High_Auto.SmsID
IF COL_LENGTH('Outbox_High_Auto', 'SmsID') IS NULL
ALTER TABLE Outbox_High_Auto  ADD SmsID INT	NULL

-- @ Sent_Item.ServiceLine
IF COL_LENGTH('Sent_Item', 'ServiceLine') IS NULL
ALTER TABLE Sent_Item  ADD ServiceLine INT	NULL

-- @ Sent_Item.ResultCode
IF COL_LENGTH('Sent_Item', 'ResultCode') IS NULL
ALTER TABLE Sent_Item  ADD ResultCode INT	NULL

-- @ Sent_Item.DeliveyCode
IF COL_LENGTH('Sent_Item', 'DeliveyCode') IS NULL
ALTER TABLE Sent_Item  ADD DeliveyCode INT	NULL

-- @ Sent_Item.IsNotValid
IF COL_LENGTH('Sent_Item', 'IsNotValid') IS NULL
ALTER TABLE Sent_Item  ADD IsNotValid BIT	NULL

-- @ Sent_Item.SmsID
IF COL_LENGTH('Sent_Item', 'SmsID') IS NULL
ALTER TABLE Sent_Item  ADD SmsID INT	NULL
